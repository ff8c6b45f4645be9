#pragma once
// Every raster operation fails by throwing RasterError with a kind and a
// short, fixed reason ("png: bad crc", "truncated"), as libspng pairs an
// error number with its text. The kind says what went wrong in words a
// caller could act on; the reason pins the exact check, for tests. Callers
// turn the failure into a status and never show either.
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace qim {

enum class FailureKind {
  Truncated,    // the data ends before the format says it does
  Corrupt,      // the bytes contradict the format's own rules
  Unsupported,  // valid for the format, but a feature we do not decode
  TooLarge,     // over a pixel or size limit, ours or the caller's
  OutOfMemory,  // an allocation failed
  InputOutput,  // the file system refused a read, a write or a rename
};

constexpr std::string_view FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::Truncated: return "truncated";
    case FailureKind::Corrupt: return "corrupt";
    case FailureKind::Unsupported: return "unsupported";
    case FailureKind::TooLarge: return "too large";
    case FailureKind::OutOfMemory: return "out of memory";
    case FailureKind::InputOutput: return "input/output";
  }
  return "unknown";
}

inline std::ostream& operator<<(std::ostream& out, FailureKind kind) {
  return out << FailureKindName(kind);
}

class RasterError : public std::runtime_error {
 public:
  RasterError(FailureKind kind, const char* reason) : std::runtime_error(reason), kind_(kind) {}

  FailureKind kind() const noexcept { return kind_; }
  const char* reason() const noexcept { return what(); }

 private:
  FailureKind kind_;
};

// A broken invariant of our own code, never a property of the input. Fuzz
// targets abort on it; a command treats it like any other failure.
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace qim

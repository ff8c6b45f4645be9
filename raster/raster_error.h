#pragma once
// Every raster operation fails by throwing RasterError with a short, fixed
// reason ("png: bad crc", "truncated"). The reasons exist for tests; callers
// turn the failure into a status and never show the text.
#include <stdexcept>

namespace qim {

struct RasterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A broken invariant of our own code, never a property of the input. Fuzz
// targets abort on it; a command treats it like any other failure.
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace qim

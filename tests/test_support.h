#pragma once
// Shared helpers for the tests: paths, temporary folders, running the
// program, and small PNG builders whose CRCs come from zlib.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/tuning.h"

// Tests that need their address space to themselves skip under
// AddressSanitizer. g++ announces it with a macro, clang 14 only through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIM_ADDRESS_SANITIZER 1
#endif
#endif

namespace qim::test {

std::filesystem::path SourceDir();
std::filesystem::path SharedTestData();  // ../shared/testdata beside the project
std::filesystem::path Fixture(const std::string& relative);  // tests/fixtures/...

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;          // the exit status as the shell sees it (0..255)
  std::string out, err;     // standard output and standard error
};

// Runs the built qorimgman with these arguments, with no standard input,
// in `cwd` when one is given.
RunResult RunQorimgman(const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {});

// PNG building: a chunk with its length and CRC, and a whole file.
void AppendChunk(std::vector<std::uint8_t>& png, const std::string& type,
                 const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> Zlib(const std::vector<std::uint8_t>& raw);
// A non-interlaced PNG from already filtered rows (each row starts with its
// filter byte), with optional extra chunks placed before IDAT.
std::vector<std::uint8_t> MakePng(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                  std::uint8_t colour_type,
                                  const std::vector<std::uint8_t>& filtered_rows,
                                  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>&
                                      extra_chunks = {});
// An RGBA PNG, 8 bits, filter 0, from B,G,R,A pixels row by row; Adam7
// interlaced where asked.
std::vector<std::uint8_t> MakeRgbaPng(std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::uint8_t>& bgra,
                                      bool interlaced = false);

// Bits packed as deflate and lossless WebP pack them, the first one lowest,
// for streams written by hand.
class LowBitFirstWriter {
 public:
  void Put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
  }
  // A Huffman code goes out from its highest bit.
  void PutCode(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) PutBit((code >> i) & 1);
  }
  // The bytes so far, the last one padded with zeros.
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  void PutBit(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

// An expected image written by a reference tool: binary PGM (P5, one sample
// per pixel) or PPM (P6, R G B per pixel), maxval 255, rows top first.
struct NetpbmImage {
  int width = 0, height = 0, channels = 0;
  std::vector<std::uint8_t> samples;
};
NetpbmImage ReadNetpbm(const std::filesystem::path& path);

// The tunings a job's tests run under: the plain one (one thread, zlib, the
// portable unfilter, the key colour searched first), and one with every
// helper this machine can run, at any image size, the fastest code it runs
// and the key colour guessed while it is searched for.
[[nodiscard]] Tuning PlainTuning();
[[nodiscard]] Tuning HelpedTuning();
// Names a tuning in a test's trace.
[[nodiscard]] std::string Describe(const Tuning& tuning);

}  // namespace qim::test

#pragma once
// The shared shape of every format's table: a case names its input (bytes
// built in the test, or a fixture file, with patches written over either)
// and either the image it must decode to or the failure it must end in.
// ExpectDecodes and ExpectRefused check one case; PixelsMatch is the one
// pixel comparison and FailsWith the one check of a failure's kind and
// reason, for tests that call something other than the loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "raster/bitmap.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim::test {

using Data = std::vector<std::uint8_t>;

inline Data AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Bytes written over the input at `offset` before it is decoded.
struct Patch {
  std::size_t offset;
  Data bytes;
};

// Where a case's bytes come from.
struct Input {
  std::string file_name;  // the name the loader sees: only its extension counts
  Data bytes;             // the file itself, or
  std::string fixture;    // a file under tests/fixtures (or an absolute path)
  std::vector<Patch> patches;
  std::size_t keep = SIZE_MAX;  // bytes kept after patching: a cut copy
  Limits limits;
};

Input FromFixture(const std::string& relative, std::vector<Patch> patches = {});
Input FromBytes(const std::string& file_name, Data bytes, std::vector<Patch> patches = {});
// The input, cut to its first `keep` bytes.
Input Cut(Input input, std::size_t keep);
// The input, decoded under a lower pixel limit.
Input WithLimit(Input input, std::uint64_t max_pixels);
// The input, loaded under another file name (and so another extension).
Input LoadedAs(Input input, const std::string& file_name);

// The bytes an input stands for: the file or the given bytes, patched and cut.
Data InputBytes(const Input& input);

// An expected image. Its pixels are given, or read from a reference file
// under tests/fixtures (or an absolute path), chosen by its ending:
//   .rgba   R, G, B, A bytes row by row (ImageMagick's rgba: output)
//   .rgb    R, G, B bytes row by row, every pixel opaque
//   .rgba.gz  the same as .rgba, gzipped
//   .ppm    a binary PPM, with STEM.alpha.pgm beside it when it has alpha;
//           these files carry their own size.
// A pixel whose expected alpha is 0 must come out as (0, 0, 0, 0): the
// loader clears the colour under full transparency, whatever the file held.
struct Image {
  std::int32_t width = 0, height = 0;
  std::vector<TPixel> pixels;
  std::string reference;
  int tolerance = 0;  // the most any channel may differ by
  bool size_only = false;  // for files whose pixels no reference tool agrees on
};

Image Pixels(std::int32_t width, std::int32_t height, std::vector<TPixel> pixels);
// Only the size is checked.
Image SizeOnly(std::int32_t width, std::int32_t height);
// R, G, B, A bytes row by row, as the reference files hold them.
Image RgbaBytes(std::int32_t width, std::int32_t height, const Data& rgba);
Image Reference(const std::string& relative, std::int32_t width = 0, std::int32_t height = 0,
                int tolerance = 0);
// Reads a reference file into width, height and pixels.
Image Resolved(const Image& image);

struct Refusal {
  FailureKind kind;
  std::string reason;
};

struct FormatCase {
  std::string name;  // the test's name: letters, digits and '_'
  Input input;
  std::variant<Image, Refusal> expected;
};

FormatCase Decodes(std::string name, Input input, Image image);
FormatCase Refused(std::string name, Input input, FailureKind kind, std::string reason);

void PrintTo(const FormatCase& c, std::ostream* os);
void PrintTo(const Image& image, std::ostream* os);
void PrintTo(const Refusal& refusal, std::ostream* os);

// Loads the case's input through DecodeImageData and checks the outcome.
void ExpectDecodes(const FormatCase& c);
void ExpectRefused(const FormatCase& c);
void ExpectOutcome(const FormatCase& c);  // whichever the case expects

// Whether `got` has the image's size and pixels (within its tolerance); on a
// difference it names how many pixels differ and the first few of them.
::testing::AssertionResult PixelsMatch(const TBitmap& got, const Image& want);

// Whether `action` fails with RasterError of this kind and reason.
::testing::AssertionResult FailsWith(const std::function<void()>& action, FailureKind kind,
                                     const std::string& reason);

// What loading the data ends in, for messages and for sweeps.
struct LoadOutcome {
  bool loaded = false;
  FailureKind kind{};
  std::string reason;  // empty when loaded
};
LoadOutcome LoadOutcomeOf(const std::string& file_name, const Data& data,
                          const Limits& limits = {});
std::ostream& operator<<(std::ostream& os, const LoadOutcome& outcome);

// The test name of any parameter with a `name` member; for
// INSTANTIATE_TEST_SUITE_P(..., test::ParamName{}).
struct ParamName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return SafeName(info.param.name);
  }
  static std::string SafeName(std::string text);
};

}  // namespace qim::test

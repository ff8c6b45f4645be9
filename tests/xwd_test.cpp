/*
 * Checks decoding of XWD window dumps through DecodeImageData. Fixtures from several writers, and
 * hand-made layouts, are compared with stored RGB pixels, and each is also cut at every length to
 * see it fail. The refusal cases start from a good fixture, overwrite single header fields with
 * SetField and expect one exact error text. Fields are named by their position in the header,
 * counted in 32-bit words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

std::vector<std::uint8_t> XwdFixture(const std::string& name) {
  return test::ReadFile(test::Fixture("xwd/" + name));
}

// One good file; both the pixel test and the truncation test run on it.
struct XwdCase {
  const char* stem;  // <stem>.xwd with its expected pixels in <stem>.rgb
  int width, height;
};

class XwdFixtureTest : public ::testing::TestWithParam<XwdCase> {};

TEST_P(XwdFixtureTest, MatchesExpectedPixels) {
  const XwdCase& c = GetParam();
  const std::string name = std::string(c.stem) + ".xwd";
  const TBitmap b = DecodeImageData(name, XwdFixture(name));
  // The final 3 is the number of bytes per reference pixel: R, G, B without alpha.
  test::ExpectMatchesReference(b, c.width, c.height, XwdFixture(std::string(c.stem) + ".rgb"), 3);
}

// The header fixes the data size, so every cut fails.
TEST_P(XwdFixtureTest, TruncatedCopiesFail) {
  const std::string name = std::string(GetParam().stem) + ".xwd";
  const auto bytes = XwdFixture(name);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Starts with an empty file and ends one byte short of the whole; the copy has exactly n
    // bytes, so reads past the cut are not hidden by leftover data.
    const std::vector<std::uint8_t> cut(bytes.data(), bytes.data() + n);
    EXPECT_THROW(DecodeImageData(name, cut), RasterError) << "cut at " << n;
  }
}

// Expected pixels: see tests/fixtures/xwd/README.
INSTANTIATE_TEST_SUITE_P(
    Files, XwdFixtureTest,
    ::testing::Values(
        // Xvfb screens: 32-bit TrueColor LSBFirst, 5-6-5 TrueColor, 8-bit PseudoColor.
        XwdCase{"root24", 16, 12}, XwdCase{"root16", 16, 12}, XwdCase{"root8", 16, 12},
        // ImageMagick: 24-bit DirectColor without map, 8-bit PseudoColor.
        XwdCase{"im-direct", 12, 8}, XwdCase{"im-pseudo", 12, 8},
        // pnmtoxwd: PseudoColor, and 1-bit StaticGray whose map makes 1 black.
        XwdCase{"nb-pseudo", 12, 8}, XwdCase{"nb-pbm", 12, 8},
        // Byte-made layouts.
        XwdCase{"pseudo8-le-header", 5, 3}, XwdCase{"pseudo4-msb", 5, 3},
        XwdCase{"pseudo4-lsb", 5, 3}, XwdCase{"gray1-lsb-bits", 5, 3}, XwdCase{"xybitmap", 5, 3},
        XwdCase{"xypixmap", 5, 3}, XwdCase{"gray4-in-bytes", 5, 3}, XwdCase{"true24-lsb", 5, 3},
        XwdCase{"true32-msb-bgr", 5, 3}, XwdCase{"direct12-444", 5, 3}, XwdCase{"grad16", 12, 8}),
    [](const auto& p) { return test::TestName(p.param.stem); });

// Header fields are 32-bit big-endian in the files patched below.
void SetField(std::vector<std::uint8_t>& xwd, int index, std::uint32_t value) {
  // The highest byte goes first: setting field 4 to 65536 (0x00010000) writes 00 01 00 00 to bytes
  // 16 to 19. The field must lie within the file, as nothing is checked here.
  for (int i = 0; i < 4; ++i)
    xwd[static_cast<std::size_t>(index * 4 + i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// These are word indexes, not byte offsets: kNColours = 19 lies at byte 76.
enum Field {
  kHeaderSize = 0, kVersion = 1, kFormat = 2, kDepth = 3, kWidth = 4, kHeight = 5,
  kByteOrder = 7, kBitmapUnit = 8, kBitsPerPixel = 11, kBytesPerLine = 12, kVisualClass = 13,
  kGreenMask = 15, kNColours = 19,
};

TEST(XwdColourMap, FirstOfRepeatedEntriesCountsAndMissingValuesAreBlack) {
  auto bytes = XwdFixture("nb-pbm.xwd");  // entries: pixel 0 white, pixel 1 black
  const std::size_t first_entry = 109;   // its header_size
  // An entry starts with its 32-bit pixel number, high byte first, so only the fourth byte becomes
  // 1.
  for (std::size_t i = 0; i < 4; ++i) bytes[first_entry + i] = i == 3 ? 1 : 0;  // both entries now pixel 1
  const TBitmap b = DecodeImageData("x.xwd", bytes);
  // Pixel 1 now takes the first entry's white instead of black, and pixel 0, left without an
  // entry, becomes black. The picture is therefore the exact inverse of the original reference.
  auto inverted = XwdFixture("nb-pbm.rgb");
  for (auto& c : inverted) c = static_cast<std::uint8_t>(255 - c);
  test::ExpectMatchesReference(b, 12, 8, inverted, 3);
}

struct Patch {
  int field;
  std::uint32_t value;
};

// A good fixture, the header fields to overwrite in it, and the full error text expected.
struct Rejected {
  const char* what;
  const char* base;
  std::vector<Patch> patches;
  const char* reason;
};

class XwdRejectTest : public ::testing::TestWithParam<Rejected> {};

TEST_P(XwdRejectTest, FailsWithReason) {
  const Rejected& c = GetParam();
  auto bytes = XwdFixture(c.base);
  // Patches change the header but never the file's length, so a larger declared size runs past the
  // data.
  for (const Patch& p : c.patches) SetField(bytes, p.field, p.value);
  try {
    DecodeImageData("x.xwd", bytes);
    FAIL() << "decoded";
  } catch (const RasterError& e) {
    EXPECT_STREQ(e.what(), c.reason);
  }
}

// Many values sit just past a boundary: a header of 99 bytes when the fixed fields take 100, a
// stride of 63 when 16 pixels of 32 bits need 64, and 13 rows where the file holds 12. A size of
// 65536 x 65536 would wrap to 0 if multiplied in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, XwdRejectTest,
    ::testing::Values(
        Rejected{"version 6", "nb-pbm.xwd", {{kVersion, 6}}, "xwd: bad version"},
        Rejected{"header shorter than its fields", "nb-pbm.xwd", {{kHeaderSize, 99}}, "xwd: bad header"},
        Rejected{"header past the file", "nb-pbm.xwd", {{kHeaderSize, 0xFFFFFFF0u}}, "truncated"},
        Rejected{"pixmap format 3", "nb-pbm.xwd", {{kFormat, 3}}, "xwd: bad header"},
        Rejected{"visual class 6", "nb-pbm.xwd", {{kVisualClass, 6}}, "xwd: bad header"},
        Rejected{"depth 0", "nb-pbm.xwd", {{kDepth, 0}}, "xwd: bad header"},
        Rejected{"depth 33", "root24.xwd", {{kDepth, 33}}, "xwd: bad header"},
        Rejected{"byte order 2", "nb-pbm.xwd", {{kByteOrder, 2}}, "xwd: bad header"},
        Rejected{"width 0", "nb-pbm.xwd", {{kWidth, 0}}, "empty image"},
        Rejected{"too many pixels", "root24.xwd", {{kWidth, 65536}, {kHeight, 65536}}, "too large"},
        Rejected{"deep XYPixmap", "root8.xwd", {{kFormat, 1}}, "xwd: unsupported"},
        Rejected{"12 bits per pixel", "root8.xwd", {{kBitsPerPixel, 12}}, "xwd: bad bits per pixel"},
        Rejected{"bit order differs within 32-bit units", "nb-pbm.xwd",
                 {{kBitmapUnit, 32}, {kByteOrder, 0}}, "xwd: unsupported"},
        Rejected{"row stride too small", "root24.xwd", {{kBytesPerLine, 63}}, "xwd: bad header"},
        Rejected{"rows past the file", "root24.xwd", {{kHeight, 13}}, "truncated"},
        Rejected{"colour entries past the file", "root8.xwd", {{kNColours, 0xFFFFFFFFu}}, "truncated"},
        Rejected{"PseudoColor without entries", "nb-pseudo.xwd", {{kNColours, 0}}, "xwd: no colour map"},
        Rejected{"TrueColor with a zero mask", "grad16.xwd", {{kGreenMask, 0}}, "xwd: bad mask"}),
    [](const auto& p) { return test::TestName(p.param.what); });

TEST(XwdLimits, DeclaredSizeAboveTheLimitFails) {
  const auto bytes = XwdFixture("grad16.xwd");
  // The image has 12 * 8 = 96 pixels, so a limit of 96 still admits it and 95 does not.
  EXPECT_NO_THROW(DecodeImageData("x.xwd", bytes, Limits{96}));
  EXPECT_THROW(DecodeImageData("x.xwd", bytes, Limits{95}), RasterError);
}

}  // namespace
}  // namespace qim

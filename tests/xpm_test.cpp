#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using test::AsBytes;

std::vector<std::uint8_t> XpmFixture(const std::string& name) {
  return test::ReadFile(test::Fixture("xpm/" + name));
}

struct ToolFixture {
  const char* file;
  const char* reference;  // R, G, B, A from ImageMagick (tests/fixtures/xpm/README)
  int width, height;
};

class XpmToolFixtureTest : public ::testing::TestWithParam<ToolFixture> {};

// netpbm's own xpmtoppm is no reference here: its colour dictionary is not
// X11's ("Salmon" comes out as 248,109,104 instead of 250,128,114).
TEST_P(XpmToolFixtureTest, MatchesReferenceReader) {
  const ToolFixture& f = GetParam();
  const TBitmap b = DecodeImageData(f.file, XpmFixture(f.file));
  test::ExpectMatchesReference(b, f.width, f.height, XpmFixture(f.reference), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, XpmToolFixtureTest,
    ::testing::Values(ToolFixture{"im.xpm", "im.rgba", 4, 3},
                      ToolFixture{"netpbm.xpm", "netpbm.rgba", 4, 3},
                      ToolFixture{"im-cpp2.xpm", "im-cpp2.rgba", 10, 10}),
    [](const auto& info) { return test::TestName(info.param.file); });

void ExpectPixels(const TBitmap& b, int width, int height, const std::vector<TPixel>& want) {
  ASSERT_EQ(b.Width(), width);
  ASSERT_EQ(b.Height(), height);
  for (int i = 0; i < width * height; ++i) EXPECT_EQ(b.Pixels()[i], want[i]) << "pixel " << i;
}

constexpr TPixel kWhite{255, 255, 255, 255};
constexpr TPixel kNone{0, 0, 0, 0};

// Worked out from the colour strings of keys.xpm (see its README entry).
TEST(XpmHandWritten, KeysWithSpacesAndEscapesAndEveryColourForm) {
  const TBitmap b = DecodeImageData("keys.xpm", XpmFixture("keys.xpm"));
  ExpectPixels(b, 5, 2,
               {{0x00, 0x88, 0xFF, 255},   // "  "  #F80
                {0x78, 0x45, 0x12, 255},   // " ."  #123456789
                {0x00, 0x80, 0xFF, 255},   // "\"x" #FFFF80000001
                {127, 127, 127, 255},      // "\\y" g4 gray50 before m black
                kWhite,                    // ".."  s sym m white
                {130, 221, 238, 255},      // "ab"  light  goldenrod
                kNone,                     // "zz"  Blue, then NONE
                {255, 0, 0, 255},          // "g "  g #0000FF
                {3, 2, 1, 255},            // "cg"  c #010203 before g white
                {0x00, 0x88, 0xFF, 255}});
}

TEST(XpmHandWritten, Xpm2KeepsTrailingSpaces) {
  const TBitmap b = DecodeImageData("xpm2.xpm", XpmFixture("xpm2.xpm"));
  const TPixel grey{190, 190, 190, 255}, green{0, 255, 0, 255};
  ExpectPixels(b, 3, 2, {grey, green, kWhite, kWhite, grey, green});
}

TEST(XpmHandWritten, X11ValuesAndNamesIgnoringCaseAndSpaces) {
  const std::string xpm =
      "/* XPM */\n\"6 1 6 1\",\"a c green\",\"b c GRAY\",\"c c Maroon\",\"d c purple\","
      "\"e c LightGoldenrod\",\"f c lig htgol denrod\",\"abcdef\"";
  const TBitmap b = DecodeImageData("x.xpm", AsBytes(xpm));
  ExpectPixels(b, 6, 1,
               {{0, 255, 0, 255}, {190, 190, 190, 255}, {96, 48, 176, 255}, {240, 32, 160, 255},
                {130, 221, 238, 255}, {130, 221, 238, 255}});
}

TEST(XpmTruncated, EveryCutOfAToolFileFails) {
  // The last row's closing quote ends the data that matters; nothing after it may be cut.
  const auto bytes = XpmFixture("im.xpm");
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t end = text.rfind("\"O&@ \"") + 6;
  for (std::size_t n = 0; n < end; ++n) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
    EXPECT_THROW(DecodeImageData("im.xpm", cut), RasterError) << "cut at " << n;
  }
  EXPECT_NO_THROW(DecodeImageData("im.xpm", {bytes.begin(), bytes.begin() + end}));
}

struct Rejected {
  const char* what;
  std::string xpm;
  const char* reason;
};

class XpmRejectTest : public ::testing::TestWithParam<Rejected> {};

TEST_P(XpmRejectTest, FailsWithReason) {
  const Rejected& c = GetParam();
  try {
    DecodeImageData("x.xpm", AsBytes(c.xpm));
    FAIL() << "decoded";
  } catch (const RasterError& e) {
    EXPECT_STREQ(e.what(), c.reason);
  }
}

#define XPM3 "/* XPM */\n"

INSTANTIATE_TEST_SUITE_P(
    Cases, XpmRejectTest,
    ::testing::Values(
        Rejected{"xpm1 define form", "#define x_format 1\n#define x_width 1\n", "xpm: bad header"},
        Rejected{"xpm2 header with more", "! XPM2x\n1 1 1 1\na c red\na\n", "xpm: bad header"},
        Rejected{"three values", XPM3 "\"1 1 1\",\"a c red\",\"a\"", "xpm: bad values"},
        Rejected{"zero colours", XPM3 "\"1 1 0 1\",\"a\"", "xpm: bad values"},
        Rejected{"signed value", XPM3 "\"1 -1 1 1\",\"a c red\",\"a\"", "xpm: bad values"},
        Rejected{"key longer than any string", XPM3 "\"1 1 1 99999999999\",\"a c red\",\"a\"",
                 "xpm: bad colour"},
        Rejected{"too many pixels", XPM3 "\"65536 65536 1 1\",\"a c red\",\"a\"", "too large"},
        Rejected{"more colours than strings", XPM3 "\"1 1 99999 1\",\"a c red\",\"b c blue\"", "truncated"},
        Rejected{"more rows than data", XPM3 "\"1 5000 1 1\",\"a c red\",\"a\"", "truncated"},
        Rejected{"unterminated literal", XPM3 "\"1 1 1 1\",\"a c red\",\"a", "truncated"},
        Rejected{"short row", XPM3 "\"3 1 1 1\",\"a c red\",\"aa\",\"aaaaa\"", "xpm: short row"},
        Rejected{"undefined key", XPM3 "\"2 1 1 1\",\"a c red\",\"ab\"", "xpm: undefined key"},
        Rejected{"unknown name", XPM3 "\"1 1 1 1\",\"a c reddish\",\"a\"", "xpm: unknown colour name"},
        Rejected{"symbolic only", XPM3 "\"1 1 1 1\",\"a s background\",\"a\"", "xpm: no usable colour"},
        Rejected{"hsv", XPM3 "\"1 1 1 1\",\"a c %120 50 50\",\"a\"", "xpm: unsupported colour"},
        Rejected{"five hex digits", XPM3 "\"1 1 1 1\",\"a c #12345\",\"a\"", "xpm: bad colour"},
        Rejected{"bad hex digit", XPM3 "\"1 1 1 1\",\"a c #12G\",\"a\"", "xpm: bad colour"},
        Rejected{"context without value", XPM3 "\"1 1 1 1\",\"a c\",\"a\"", "xpm: bad colour"},
        Rejected{"value without context", XPM3 "\"1 1 1 1\",\"a red\",\"a\"", "xpm: bad colour"},
        Rejected{"colour string shorter than key", XPM3 "\"1 1 1 3\",\"ab\",\"abc\"", "xpm: bad colour"}),
    [](const auto& info) { return test::TestName(info.param.what); });

}  // namespace
}  // namespace qim

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/colliding_string_keys.h"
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
    [](const auto& p) { return test::TestName(p.param.file); });

void ExpectPixels(const TBitmap& b, int width, int height, const std::vector<TPixel>& want) {
  ASSERT_EQ(b.Width(), width);
  ASSERT_EQ(b.Height(), height);
  for (int i = 0; i < width * height; ++i) EXPECT_EQ(b.Pixels()[std::size_t(i)], want[std::size_t(i)]) << "pixel " << i;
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
    const std::vector<std::uint8_t> cut(bytes.data(), bytes.data() + n);
    EXPECT_THROW(DecodeImageData("im.xpm", cut), RasterError) << "cut at " << n;
  }
  EXPECT_NO_THROW(DecodeImageData("im.xpm", {bytes.data(), bytes.data() + end}));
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
    [](const auto& p) { return test::TestName(p.param.what); });

// One key per cpp: `head` repeated, then `last`; with one character per pixel
// only `last` is left. The bytes above 0x7F and the keys differing only in
// their last byte are where a table indexed by signed chars or a search
// comparing too little would go wrong.
std::string Key(std::size_t cpp, char head, char last) { return std::string(cpp - 1, head) + last; }

std::string Literal(const std::string& s) { return "\"" + s + "\",\n"; }

TEST(XpmColourTable, LastDefinitionWinsAndEveryKeyIsFoundForEveryKeyLength) {
  for (std::size_t cpp : {1u, 2u, 3u, 5u, 16u}) {
    SCOPED_TRACE("cpp " + std::to_string(cpp));
    const std::string a = Key(cpp, 'a', 'a'), b = Key(cpp, 'a', 'b'), c = Key(cpp, '\xff', '\xff'),
                      d = Key(cpp, '\x80', ' ');
    const std::string colours = Literal(a + " c #FF0000") + Literal(b + " c #00FF00") +
                                Literal(d + " c #123456") + Literal(a + " c #0000FF") +
                                Literal(c + " c None") + Literal(b + " c #010203") +
                                Literal(b + " c #040506");
    const std::string head = XPM3 "\"5 1 7 " + std::to_string(cpp) + "\",\n" + colours;
    const TBitmap bitmap = DecodeImageData("x.xpm", AsBytes(head + Literal(c + a + d + b + a)));
    ExpectPixels(bitmap, 5, 1,
                 {kNone, {255, 0, 0, 255}, {0x56, 0x34, 0x12, 255}, {6, 5, 4, 255}, {255, 0, 0, 255}});

    // Undefined keys below, between and above the defined ones, and one
    // sharing the last byte of a defined key.
    std::vector<std::string> undefined{Key(cpp, 'a', 'c'), Key(cpp, '\x01', '\x01'),
                                       Key(cpp, '\xff', '\xfe'), Key(cpp, 'a', '!')};
    if (cpp > 1) undefined.push_back(Key(cpp, 'b', 'a'));
    for (const std::string& key : undefined) {
      const std::string xpm = head + Literal(a + b + key + c + d);
      try {
        DecodeImageData("x.xpm", AsBytes(xpm));
        ADD_FAILURE() << "decoded with an undefined key";
      } catch (const RasterError& e) {
        EXPECT_STREQ(e.what(), "xpm: undefined key");
      }
    }
  }
}

// Keys chosen so that a table hashed with std::hash puts them all in one
// bucket, which made loading take time growing with the square of the count.
TEST(XpmColourTable, KeysSharingOneStringHashAllLoad) {
  constexpr std::size_t kCount = 20000;
  const std::vector<std::string> keys = test::CollidingKeys(kCount, std::string("\"\\\n\0", 4));
  ASSERT_EQ(std::hash<std::string_view>{}(keys.front()), std::hash<std::string_view>{}(keys.back()));
  std::string xpm = XPM3 "\"" + std::to_string(kCount) + " 1 " + std::to_string(kCount) + " 16\",\n";
  auto colour_of = [](std::size_t i) { return TPixel{std::uint8_t(i), std::uint8_t(i >> 8), 7, 255}; };
  char hex[8];
  for (std::size_t i = 0; i < kCount; ++i) {
    const TPixel p = colour_of(i);
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", p.R, p.G, p.B);
    xpm += Literal(keys[i] + " c " + hex);
  }
  // The pixels name the keys in the opposite order.
  std::string row;
  for (std::size_t x = 0; x < kCount; ++x) row += keys[kCount - 1 - x];
  xpm += Literal(row);
  const TBitmap b = DecodeImageData("x.xpm", AsBytes(xpm));
  ASSERT_EQ(b.Width(), static_cast<int>(kCount));
  ASSERT_EQ(b.Height(), 1);
  std::size_t wrong = 0;
  for (std::size_t x = 0; x < kCount; ++x) wrong += b.Pixels()[x] != colour_of(kCount - 1 - x);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace qim

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/colliding_string_keys.h"
#include "tests/format_cases.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;

constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;
constexpr FailureKind kTooLarge = FailureKind::TooLarge;

constexpr TPixel kWhite{255, 255, 255, 255};
constexpr TPixel kNone{0, 0, 0, 0};

#define XPM3 "/* XPM */\n"

Input Xpm(const std::string& text) { return FromBytes("x.xpm", AsBytes(text)); }

class XpmFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(XpmFiles, DecodeAsExpected) { ExpectDecodes(GetParam()); }

// The references of the files other writers made are ImageMagick's R, G, B,
// A (tests/fixtures/xpm/README). netpbm's own xpmtoppm is no reference here:
// its colour dictionary is not X11's ("Salmon" comes out as 248,109,104
// instead of 250,128,114).
INSTANTIATE_TEST_SUITE_P(
    Writers, XpmFiles,
    ::testing::Values(
        Decodes("im.xpm", FromFixture("xpm/im.xpm"), Reference("xpm/im.rgba", 4, 3)),
        Decodes("netpbm.xpm", FromFixture("xpm/netpbm.xpm"), Reference("xpm/netpbm.rgba", 4, 3)),
        Decodes("im-cpp2.xpm", FromFixture("xpm/im-cpp2.xpm"),
                Reference("xpm/im-cpp2.rgba", 10, 10))),
    ParamName{});

// Worked out from the colour strings (keys.xpm: see its README entry).
INSTANTIATE_TEST_SUITE_P(
    HandWritten, XpmFiles,
    ::testing::Values(
        Decodes("KeysWithSpacesAndEscapesAndEveryColourForm", FromFixture("xpm/keys.xpm"),
                Pixels(5, 2,
                       {{0x00, 0x88, 0xFF, 255},  // "  "  #F80
                        {0x78, 0x45, 0x12, 255},  // " ."  #123456789
                        {0x00, 0x80, 0xFF, 255},  // "\"x" #FFFF80000001
                        {127, 127, 127, 255},     // "\\y" g4 gray50 before m black
                        kWhite,                   // ".."  s sym m white
                        {130, 221, 238, 255},     // "ab"  light  goldenrod
                        kNone,                    // "zz"  Blue, then NONE
                        {255, 0, 0, 255},         // "g "  g #0000FF
                        {3, 2, 1, 255},           // "cg"  c #010203 before g white
                        {0x00, 0x88, 0xFF, 255}})),
        Decodes("Xpm2KeepsTrailingSpaces", FromFixture("xpm/xpm2.xpm"),
                Pixels(3, 2,
                       {{190, 190, 190, 255}, {0, 255, 0, 255}, kWhite, kWhite,
                        {190, 190, 190, 255}, {0, 255, 0, 255}})),
        Decodes("X11ValuesAndNamesIgnoringCaseAndSpaces",
                Xpm(XPM3 "\"6 1 6 1\",\"a c green\",\"b c GRAY\",\"c c Maroon\",\"d c purple\","
                         "\"e c LightGoldenrod\",\"f c lig htgol denrod\",\"abcdef\""),
                Pixels(6, 1,
                       {{0, 255, 0, 255}, {190, 190, 190, 255}, {96, 48, 176, 255},
                        {240, 32, 160, 255}, {130, 221, 238, 255}, {130, 221, 238, 255}}))),
    ParamName{});

// The last row's closing quote ends the data that matters: a cut before it
// is truncated, once the header is whole.
TEST(Xpm, EveryCutOfAToolFileBeforeItsLastRowEndsFails) {
  const Data full = ReadFile(Fixture("xpm/im.xpm"));
  const std::string text(full.begin(), full.end());
  const std::size_t end = text.rfind("\"O&@ \"") + 6;
  const std::size_t header = std::string("/* XPM */").size();
  for (std::size_t n = 0; n < end; ++n) {
    const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(n < header
                    ? FailsWith([&] { return DecodeImageData("im.xpm", cut); }, kCorrupt,
                                "xpm: bad header")
                    : FailsWith([&] { return DecodeImageData("im.xpm", cut); }, kTruncated,
                                "truncated"))
        << "cut at " << n;
  }
  ExpectDecodes(Decodes("EndingAtItsLastRow", Cut(FromFixture("xpm/im.xpm"), end),
                        Reference("xpm/im.rgba", 4, 3)));
}

class XpmRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(XpmRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, XpmRefusals,
    ::testing::Values(
        Refused("xpm1 define form", Xpm("#define x_format 1\n#define x_width 1\n"), kCorrupt,
                "xpm: bad header"),
        Refused("xpm2 header with more", Xpm("! XPM2x\n1 1 1 1\na c red\na\n"), kCorrupt,
                "xpm: bad header"),
        Refused("three values", Xpm(XPM3 "\"1 1 1\",\"a c red\",\"a\""), kCorrupt,
                "xpm: bad values"),
        Refused("zero colours", Xpm(XPM3 "\"1 1 0 1\",\"a\""), kCorrupt, "xpm: bad values"),
        Refused("signed value", Xpm(XPM3 "\"1 -1 1 1\",\"a c red\",\"a\""), kCorrupt,
                "xpm: bad values"),
        Refused("key longer than any string",
                Xpm(XPM3 "\"1 1 1 99999999999\",\"a c red\",\"a\""), kCorrupt, "xpm: bad colour"),
        Refused("too many pixels", Xpm(XPM3 "\"65536 65536 1 1\",\"a c red\",\"a\""), kTooLarge,
                "too large"),
        Refused("more colours than strings",
                Xpm(XPM3 "\"1 1 99999 1\",\"a c red\",\"b c blue\""), kTruncated, "truncated"),
        Refused("more rows than data", Xpm(XPM3 "\"1 5000 1 1\",\"a c red\",\"a\""),
                kTruncated, "truncated"),
        Refused("unterminated literal", Xpm(XPM3 "\"1 1 1 1\",\"a c red\",\"a"), kTruncated,
                "truncated"),
        Refused("short row", Xpm(XPM3 "\"3 1 1 1\",\"a c red\",\"aa\",\"aaaaa\""), kCorrupt,
                "xpm: short row"),
        Refused("undefined key", Xpm(XPM3 "\"2 1 1 1\",\"a c red\",\"ab\""), kCorrupt,
                "xpm: undefined key"),
        Refused("unknown name", Xpm(XPM3 "\"1 1 1 1\",\"a c reddish\",\"a\""), kCorrupt,
                "xpm: unknown colour name"),
        Refused("symbolic only", Xpm(XPM3 "\"1 1 1 1\",\"a s background\",\"a\""), kCorrupt,
                "xpm: no usable colour"),
        Refused("hsv", Xpm(XPM3 "\"1 1 1 1\",\"a c %120 50 50\",\"a\""), kUnsupported,
                "xpm: unsupported colour"),
        Refused("five hex digits", Xpm(XPM3 "\"1 1 1 1\",\"a c #12345\",\"a\""), kCorrupt,
                "xpm: bad colour"),
        Refused("bad hex digit", Xpm(XPM3 "\"1 1 1 1\",\"a c #12G\",\"a\""), kCorrupt,
                "xpm: bad colour"),
        Refused("context without value", Xpm(XPM3 "\"1 1 1 1\",\"a c\",\"a\""), kCorrupt,
                "xpm: bad colour"),
        Refused("value without context", Xpm(XPM3 "\"1 1 1 1\",\"a red\",\"a\""), kCorrupt,
                "xpm: bad colour"),
        Refused("colour string shorter than key", Xpm(XPM3 "\"1 1 1 3\",\"ab\",\"abc\""),
                kCorrupt, "xpm: bad colour"),
        // A comment and 2000 colours pay for none of 4096 x 4150 pixels;
        // were they to, their 56 KB would, and then the rows would be short.
        Refused("comment and colours pay for no pixels", Xpm([] {
                  const std::string digits =
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
                  std::string text = XPM3 "\"4096 4150 2000 2\",/*";
                  text.append(32768, 'c').append("*/");
                  for (std::size_t i = 0; i < 2000; ++i)
                    text.append(1, '"').append(1, digits[i / 62]).append(1, digits[i % 62]).append(" c red\",");
                  return text;
                }()),
                kTooLarge, "too large")),
    ParamName{});

// One key per cpp: `head` repeated, then `last`; with one character per pixel
// only `last` is left. The bytes above 0x7F and the keys differing only in
// their last byte are where a table indexed by signed chars or a search
// comparing too little would go wrong.
std::string Key(std::size_t cpp, char head, char last) { return std::string(cpp - 1, head) + last; }

std::string Literal(const std::string& s) { return "\"" + s + "\",\n"; }

TEST(XpmColourTable, LastDefinitionWinsAndEveryKeyIsFoundForEveryKeyLength) {
  for (const std::size_t cpp : std::array<std::size_t, 5>{1, 2, 3, 5, 16}) {
    SCOPED_TRACE("cpp " + std::to_string(cpp));
    const std::string a = Key(cpp, 'a', 'a'), b = Key(cpp, 'a', 'b'), c = Key(cpp, '\xff', '\xff'),
                      d = Key(cpp, '\x80', ' ');
    const std::string colours = Literal(a + " c #FF0000") + Literal(b + " c #00FF00") +
                                Literal(d + " c #123456") + Literal(a + " c #0000FF") +
                                Literal(c + " c None") + Literal(b + " c #010203") +
                                Literal(b + " c #040506");
    const std::string head = XPM3 "\"5 1 7 " + std::to_string(cpp) + "\",\n" + colours;
    ExpectDecodes(Decodes("every key", Xpm(head + Literal(c + a + d + b + a)),
                          Pixels(5, 1,
                                 {kNone, {255, 0, 0, 255}, {0x56, 0x34, 0x12, 255}, {6, 5, 4, 255},
                                  {255, 0, 0, 255}})));

    // Undefined keys below, between and above the defined ones, and one
    // sharing the last byte of a defined key.
    std::vector<std::string> undefined{Key(cpp, 'a', 'c'), Key(cpp, '\x01', '\x01'),
                                       Key(cpp, '\xff', '\xfe'), Key(cpp, 'a', '!')};
    if (cpp > 1) undefined.push_back(Key(cpp, 'b', 'a'));
    for (const std::string& key : undefined)
      ExpectRefused(Refused("undefined key", Xpm(head + Literal(a + b + key + c + d)), kCorrupt,
                            "xpm: undefined key"));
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
  std::vector<TPixel> expected;
  for (std::size_t x = 0; x < kCount; ++x) expected.push_back(colour_of(kCount - 1 - x));
  ExpectDecodes(Decodes("colliding keys", Xpm(xpm), Pixels(kCount, 1, std::move(expected))));
}

}  // namespace
}  // namespace qim

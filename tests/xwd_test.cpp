/*
 * Checks an XWD image decoder from three sides: fixtures must decode to their stored pixels,
 * shortened files must fail as truncated, and damaged headers must fail with a given kind and
 * reason. Two tables of FormatCase values feed parameterised suites, while two plain tests call
 * DecodeImageData on bytes they build themselves. Most refusals start from a fixture that also
 * appears in the decoding table and patch header words in it, so the patch accounts for the
 * failure. A header built from nothing serves the one case that needs a large name and colour map.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;

constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;
constexpr FailureKind kTooLarge = FailureKind::TooLarge;

// <stem>.xwd with its expected pixels in <stem>.rgb.
FormatCase MatchesItsRgb(const std::string& stem, std::int32_t width, std::int32_t height) {
  // The size is passed in because the .rgb file is bare samples, three bytes to a pixel: a 12 x 8
  // picture is 288 bytes. The stem also names the test case.
  return Decodes(stem, FromFixture("xwd/" + stem + ".xwd"),
                 Reference("xwd/" + stem + ".rgb", width, height));
}

// Adds nothing to the gtest base; a suite of its own keeps this table apart from the XwdRefusals
// one, so each runs only through its own TEST_P.
class XwdFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(XwdFiles, MatchExpectedPixels) { ExpectDecodes(GetParam()); }

// Expected pixels: see tests/fixtures/xwd/README.
INSTANTIATE_TEST_SUITE_P(
    Files, XwdFiles,
    ::testing::Values(
        // Xvfb screens: 32-bit TrueColor LSBFirst, 5-6-5 TrueColor, 8-bit PseudoColor.
        MatchesItsRgb("root24", 16, 12), MatchesItsRgb("root16", 16, 12),
        MatchesItsRgb("root8", 16, 12),
        // ImageMagick: 24-bit DirectColor without map, 8-bit PseudoColor.
        MatchesItsRgb("im-direct", 12, 8), MatchesItsRgb("im-pseudo", 12, 8),
        // pnmtoxwd: PseudoColor, and 1-bit StaticGray whose map makes 1 black.
        MatchesItsRgb("nb-pseudo", 12, 8), MatchesItsRgb("nb-pbm", 12, 8),
        // Byte-made layouts.
        MatchesItsRgb("pseudo8-le-header", 5, 3), MatchesItsRgb("pseudo4-msb", 5, 3),
        MatchesItsRgb("pseudo4-lsb", 5, 3), MatchesItsRgb("gray1-lsb-bits", 5, 3),
        MatchesItsRgb("xybitmap", 5, 3), MatchesItsRgb("xypixmap", 5, 3),
        MatchesItsRgb("gray4-in-bytes", 5, 3), MatchesItsRgb("true24-lsb", 5, 3),
        MatchesItsRgb("true32-msb-bgr", 5, 3), MatchesItsRgb("direct12-444", 5, 3),
        MatchesItsRgb("grad16", 12, 8),
        Decodes("at the pixel limit", WithLimit(FromFixture("xwd/grad16.xwd"), 96),
                Reference("xwd/grad16.rgb", 12, 8))),
    ParamName{});

// The header fixes the data size, so every cut of every fixture is short of it.
TEST(Xwd, EveryCutIsTruncated) {
  // Walks the directory rather than a list, so a new .xwd fixture is covered as soon as it is
  // added.
  for (const auto& file : std::filesystem::directory_iterator(Fixture("xwd"))) {
    // The expected .rgb pixels and the README share the directory.
    if (file.path().extension() != ".xwd") continue;
    const std::string name = file.path().filename().string();
    const Data full = ReadFile(file.path());
    // Starts at the empty file and stops one byte short of the whole, which is the one length that
    // should decode.
    for (std::size_t n = 0; n < full.size(); ++n) {
      // Each cut is a separate vector of exactly n bytes, so its size is all the decoder has to go
      // by.
      const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_TRUE(FailsWith([&] { return DecodeImageData(name, cut); }, kTruncated, "truncated"))
          << name << " cut at " << n;
    }
  }
}

TEST(XwdColourMap, FirstOfRepeatedEntriesCountsAndMissingValuesAreBlack) {
  // nb-pbm's entries: pixel 0 white, pixel 1 black; the first, at its
  // header_size 109, becomes pixel 1 too.
  const Data bytes = InputBytes(FromFixture("xwd/nb-pbm.xwd", {{109, {0, 0, 0, 1}}}));
  // With pixel 0 left without an entry it reads as black, and pixel 1 takes the white of the
  // patched first entry over its own later black one. The two colours swap, so the expected
  // picture is the fixture's inverse.
  Data inverted_rgba;
  for (const std::uint8_t c : ReadFile(Fixture("xwd/nb-pbm.rgb"))) {
    // 255 - c swaps black and white exactly, since the samples are only 0 or 255.
    inverted_rgba.push_back(static_cast<std::uint8_t>(255 - c));
    // After three samples the size is 3 modulo 4, which is where the opaque alpha byte belongs;
    // adding it makes the next pixel start on a multiple of 4.
    if (inverted_rgba.size() % 4 == 3) inverted_rgba.push_back(255);
  }
  EXPECT_TRUE(PixelsMatch(DecodeImageData("x.xwd", bytes), RgbaBytes(12, 8, inverted_rgba)));
}

// Header fields are 32-bit big-endian in the files patched below.
enum Field {
  // Values are word indexes, not byte offsets; SetField multiplies by 4, so kVisualClass lies at
  // byte 52.
  kHeaderSize = 0, kVersion = 1, kFormat = 2, kDepth = 3, kWidth = 4, kHeight = 5,
  kByteOrder = 7, kBitmapUnit = 8, kBitsPerPixel = 11, kBytesPerLine = 12, kVisualClass = 13,
  kGreenMask = 15, kNColours = 19,
};

// Overwrites one header word, high byte first. SetField(kHeight, 13) puts 0, 0, 0, 13 at byte 20.
Patch SetField(Field field, std::uint32_t v) {
  return {static_cast<std::size_t>(field) * 4,
          {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}};
}

FormatCase Refuses(std::string what, const std::string& base, std::vector<Patch> patches,
                   FailureKind kind, std::string reason) {
  return Refused(std::move(what), LoadedAs(FromFixture("xwd/" + base, std::move(patches)), "x.xwd"),
                 kind, std::move(reason));
}

// An 8-bit StaticGray ZPixmap header of width x height with a window name of
// `name_bytes` and 2048 colour entries, and no rows.
Data HeaderWithNameAndColours(std::uint32_t width, std::uint32_t height, std::uint32_t name_bytes) {
  // Each entry takes 12 bytes, so the map adds 24576 bytes to the file.
  constexpr std::uint32_t kEntries = 2048;
  Data f;
  // The 25 words make up the 100 fixed bytes, and the first word counts the name as well. Bytes
  // per line equals the width because a pixel is 8 bits. The order must match the Field indexes:
  // the entry count, for one, is word 19.
  for (std::uint32_t v : {100 + name_bytes, 7u, 2u, 8u, width, height, 0u, 1u, 8u, 1u, 8u, 8u,
                          width, 0u, 0u, 0u, 0u, 8u, kEntries, kEntries, 0u, 0u, 0u, 0u, 0u})
    f.insert(f.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  f.resize(f.size() + name_bytes, 'n');
  f.resize(f.size() + kEntries * 12, 0);
  return f;
}

class XwdRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(XwdRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

// Numbers sit right at the edge where they can. A header size of 99 is one below the 100 fixed
// bytes; a stride of 63 is one below the 64 that 16 pixels of 32 bits need; height 13 asks for one
// row more than root24 has. 65536 x 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic. The
// limit of 95 is one below grad16's 12 x 8 = 96 pixels, which the decoding table accepts at 96.
INSTANTIATE_TEST_SUITE_P(
    Cases, XwdRefusals,
    ::testing::Values(
        Refuses("version 6", "nb-pbm.xwd", {SetField(kVersion, 6)}, kCorrupt, "xwd: bad version"),
        Refuses("header shorter than its fields", "nb-pbm.xwd", {SetField(kHeaderSize, 99)},
                kCorrupt, "xwd: bad header"),
        Refuses("header past the file", "nb-pbm.xwd", {SetField(kHeaderSize, 0xFFFFFFF0u)},
                kTruncated, "truncated"),
        Refuses("pixmap format 3", "nb-pbm.xwd", {SetField(kFormat, 3)}, kCorrupt,
                "xwd: bad header"),
        Refuses("visual class 6", "nb-pbm.xwd", {SetField(kVisualClass, 6)}, kCorrupt,
                "xwd: bad header"),
        Refuses("depth 0", "nb-pbm.xwd", {SetField(kDepth, 0)}, kCorrupt, "xwd: bad header"),
        Refuses("depth 33", "root24.xwd", {SetField(kDepth, 33)}, kCorrupt, "xwd: bad header"),
        Refuses("byte order 2", "nb-pbm.xwd", {SetField(kByteOrder, 2)}, kCorrupt,
                "xwd: bad header"),
        Refuses("width 0", "nb-pbm.xwd", {SetField(kWidth, 0)}, kCorrupt, "empty image"),
        Refuses("too many pixels", "root24.xwd",
                {SetField(kWidth, 65536), SetField(kHeight, 65536)}, kTooLarge, "too large"),
        Refuses("deep XYPixmap", "root8.xwd", {SetField(kFormat, 1)}, kUnsupported,
                "xwd: unsupported"),
        Refuses("12 bits per pixel", "root8.xwd", {SetField(kBitsPerPixel, 12)}, kCorrupt,
                "xwd: bad bits per pixel"),
        Refuses("bit order differs within 32-bit units", "nb-pbm.xwd",
                {SetField(kBitmapUnit, 32), SetField(kByteOrder, 0)}, kUnsupported,
                "xwd: unsupported"),
        Refuses("row stride too small", "root24.xwd", {SetField(kBytesPerLine, 63)}, kCorrupt,
                "xwd: bad header"),
        Refuses("rows past the file", "root24.xwd", {SetField(kHeight, 13)}, kTruncated,
                "truncated"),
        Refuses("colour entries past the file", "root8.xwd", {SetField(kNColours, 0xFFFFFFFFu)},
                kTruncated, "truncated"),
        Refuses("PseudoColor without entries", "nb-pseudo.xwd", {SetField(kNColours, 0)},
                kCorrupt, "xwd: no colour map"),
        Refuses("TrueColor with a zero mask", "grad16.xwd", {SetField(kGreenMask, 0)}, kCorrupt,
                "xwd: bad mask"),
        Refused("over the pixel limit", WithLimit(FromFixture("xwd/grad16.xwd"), 95), kTooLarge,
                "too large"),
        // The window name and the colour map pay for none of 4096 x 4500
        // pixels; were they to, 56 KB would, and then the rows would be short.
        Refused("name and colours pay for no pixels",
                FromBytes("x.xwd", HeaderWithNameAndColours(4096, 4500, 32768)), kTooLarge,
                "too large")),
    ParamName{});

}  // namespace
}  // namespace qim

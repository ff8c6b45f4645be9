#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;
using ByteVec = std::vector<std::uint8_t>;

// ---- files written by ppmtopcx and ImageMagick, read back by pcxtoppm ----

FormatCase ToolFile(const std::string& stem) {
  return Decodes(stem, FromFixture("pcx/" + stem + ".pcx"), Reference("pcx/" + stem + ".ppm"));
}

class PcxToolFileTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PcxToolFileTest, MatchesReferenceReader) { ExpectDecodes(GetParam()); }

// These end with 0C and 768 palette bytes after the pixel data.
bool HasVgaPalette(const std::string& stem) { return stem == "vga8" || stem == "im_vga8"; }

TEST_P(PcxToolFileTest, TruncatedCopiesFail) {
  const Input whole = GetParam().input;
  const std::size_t size = InputBytes(whole).size();
  const std::size_t data_end = size - (HasVgaPalette(GetParam().name) ? 769 : 0);
  for (std::size_t cut : {std::size_t{0}, std::size_t{127}, std::size_t{128}, data_end - 1})
    ExpectRefused(Refused("cut", Cut(whole, cut), FailureKind::Truncated, "truncated"));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PcxToolFileTest,
    ::testing::Values(ToolFile("planes1"),  // 1 bit x 1 plane, 2 colours
                      ToolFile("planes2"),  // 1 bit x 2 planes
                      ToolFile("planes3"),  // 1 bit x 3 planes
                      ToolFile("planes4"),  // 1 bit x 4 planes, 16 colours
                      ToolFile("packed2"),  // 2 bits x 1 plane
                      ToolFile("packed4"),  // 4 bits x 1 plane, odd bytes per line
                      ToolFile("vga8"),     // 8 bits, 256-colour palette at the end
                      ToolFile("im_vga8"),
                      ToolFile("rgb24"),       // 8 bits x 3 planes, odd bytes per line
                      ToolFile("im_rgba32")),  // 8 bits x 4 planes with alpha
    ParamName{});

TEST(PcxDetection, ContentAloneChoosesPcx) {
  // The name has no extension to go by, so the bytes alone must lead to the decoder; the width
  // shows that the picture was really read.
  const ByteVec bytes = test::ReadFile(test::Fixture("pcx/planes4.pcx"));
  EXPECT_EQ(DecodeImageData("noextension", bytes).Width(), 13);
}

// ---- byte-built files, expected pixels worked out from their bytes ----

struct PcxHeaderFields {
  // The defaults describe a run-length coded 8-bit image of one pixel, so a case names only what
  // differs. Cases use designated initialisers, which must follow declaration order: moving a
  // field here stops them compiling.
  std::uint8_t version = 5, encoding = 1, bits = 8, planes = 1;
  std::uint16_t width = 1, height = 1, bytes_per_line = 1;
  std::uint16_t xmin = 0, ymin = 0;
  // Left empty, the header's palette bytes stay zero and its entries are all equal, which the
  // black-and-white case depends on. More than 48 bytes would run past the palette's place in the
  // header.
  ByteVec palette = {};  // up to 16 x (R, G, B)
};

// Builds the file without checking that the fields agree with each other or with the data, which
// lets the refusal cases describe impossible images.
ByteVec Pcx(const PcxHeaderFields& f, const ByteVec& data, const ByteVec& tail = {}) {
  ByteVec b;
  b.reserve(128 + data.size() + tail.size());
  // Zero-fills the header, so bytes that are not set below are 0.
  b.resize(128);
  b[0] = 0x0A;
  b[1] = f.version;
  b[2] = f.encoding;
  b[3] = f.bits;
  // Stores the low byte first: 300 is 0x012C and becomes 2C 01.
  auto put16 = [&](std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(4, f.xmin);
  put16(6, f.ymin);
  // The header holds the last column and row, not the size. With xmin 300 and width 2 the last
  // column is 301, and a reader gets the width back as 301 - 300 + 1.
  put16(8, static_cast<unsigned>(f.xmin + f.width - 1));
  put16(10, static_cast<unsigned>(f.ymin + f.height - 1));
  std::copy(f.palette.begin(), f.palette.end(), b.begin() + 16);
  b[65] = f.planes;
  put16(66, f.bytes_per_line);
  put16(68, 1);
  b.insert(b.end(), data.begin(), data.end());
  // The tail goes last because a 256-colour palette is looked for at the end of the file.
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TPixel Grey(std::uint8_t v) { return {v, v, v, 255}; }
// Takes red, green, blue as palettes list them, but a pixel is stored blue first: Rgb(200, 100,
// 50) is {50, 100, 200, 255}.
TPixel Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {b, g, r, 255}; }

// A 256-colour palette block whose entry i is (i, 255 - i, 7).
ByteVec VgaTail(std::uint8_t mark) {
  // With mark 0C the block is used as a palette; the cases also pass 0B to show that the same 768
  // bytes are then ignored. Entry 1 is (1, 254, 7), which cannot be mistaken for grey 1.
  ByteVec t = {mark};
  for (int i = 0; i < 256; ++i) t.insert(t.end(), {std::uint8_t(i), std::uint8_t(255 - i), 7});
  return t;
}

// Four entries that all differ, so a wrong index shows. In the two-plane case the first plane
// begins with bits 101 and the second with 011; the first plane is the low bit, giving indices 1,
// 2, 3. Reading the second plane one byte after the first, instead of three, would give 3, 0, 3.
const ByteVec kFourColours = {10, 20, 30, 200, 100, 50, 0, 255, 0, 1, 2, 3};

FormatCase Built(const std::string& name, ByteVec file, std::int32_t width, std::int32_t height,
                 std::vector<TPixel> expected) {
  return Decodes(name, FromBytes("a.pcx", std::move(file)),
                 Pixels(width, height, std::move(expected)));
}

class PcxBuiltTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PcxBuiltTest, DecodesAsWorkedOut) { ExpectDecodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PcxBuiltTest,
    ::testing::Values(
        // Without a palette block an 8-bit image is a grey ramp.
        Built("RunCrossesLineEnd",
              Pcx({.width = 3, .height = 2, .bytes_per_line = 3}, {0xC4, 7, 0xC2, 9}), 3, 2,
              {Grey(7), Grey(7), Grey(7), Grey(7), Grey(9), Grey(9)}),
        Built("ZeroCountWritesNothing",
              Pcx({.width = 2, .bytes_per_line = 2}, {0xC0, 0x55, 0x10, 0x20}), 2, 1,
              {Grey(0x10), Grey(0x20)}),
        Built("RunPastImageEndIsDropped", Pcx({.width = 2, .bytes_per_line = 2}, {0xFF, 0x30}), 2,
              1, {Grey(0x30), Grey(0x30)}),
        // One literal byte is the least data that fills a one-byte image.
        Built("LoneLiteralFillsImage", Pcx({}, {0x05}), 1, 1, {Grey(5)}),
        // Raw lines of 3 bytes, the third padding; bytes from C0 are plain values.
        Built("UncompressedWithPadding",
              Pcx({.encoding = 0, .width = 2, .height = 2, .bytes_per_line = 3},
                  {0xC1, 0xC2, 0xEE, 0x01, 0x02, 0xEE}),
              2, 2, {Grey(0xC1), Grey(0xC2), Grey(0x01), Grey(0x02)}),
        // Each plane line is 3 bytes though 1 holds the pixels; padding bits set.
        Built(
            "PlanesStartAtBytesPerLine",
            Pcx({.bits = 1, .planes = 2, .width = 3, .bytes_per_line = 3, .palette = kFourColours},
                {0xBF, 0xBF, 0xBF, 0x7F, 0xBF, 0xBF}),
            3, 1, {Rgb(200, 100, 50), Rgb(0, 255, 0), Rgb(1, 2, 3)}),
        Built("OneBitUsesHeaderEntries",
              Pcx({.bits = 1, .width = 3, .palette = kFourColours}, {0xA0}), 3, 1,
              {Rgb(200, 100, 50), Rgb(10, 20, 30), Rgb(200, 100, 50)}),
        Built("OneBitEqualEntriesAreBlackAndWhite", Pcx({.bits = 1, .width = 3}, {0xA0}), 3, 1,
              {Rgb(255, 255, 255), Rgb(0, 0, 0), Rgb(255, 255, 255)}),
        // Version 3 means "no palette", whatever the header holds: indices 0, 1, 14, 15.
        Built(
            "Version3PackedUsesEgaPalette",
            Pcx({.version = 3, .bits = 4, .width = 4, .bytes_per_line = 2, .palette = kFourColours},
                {0x01, 0xC1, 0xEF}),
            4, 1, {Rgb(0, 0, 0), Rgb(0, 0, 0xAA), Rgb(0xFF, 0xFF, 0x55), Rgb(0xFF, 0xFF, 0xFF)}),
        Built("Version3PlanesUseEgaPalette",
              Pcx({.version = 3, .bits = 1, .planes = 4, .width = 4, .palette = kFourColours},
                  {0x50, 0x30, 0x30, 0x30}),
              4, 1, {Rgb(0, 0, 0), Rgb(0, 0, 0xAA), Rgb(0xFF, 0xFF, 0x55), Rgb(0xFF, 0xFF, 0xFF)}),
        Built("VgaPaletteAfterMark",
              Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02}, VgaTail(0x0C)), 2, 1,
              {Rgb(1, 254, 7), Rgb(2, 253, 7)}),
        Built("NoMarkMeansGreyRamp",
              Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02}, VgaTail(0x0B)), 2, 1,
              {Grey(1), Grey(2)}),
        // Planes R, G, B, A; an alpha plane of zeros is no alpha at all.
        Built("FourPlanesAllTransparentAreOpaque",
              Pcx({.planes = 4, .width = 2, .bytes_per_line = 2},
                  {10, 20, 30, 40, 50, 60, 0xC2, 0}),
              2, 1, {Rgb(10, 30, 50), Rgb(20, 40, 60)}),
        Built("WindowOffsetOnlySetsSize",
              Pcx({.width = 2, .bytes_per_line = 2, .xmin = 300, .ymin = 7}, {0x03, 0x04}), 2, 1,
              {Grey(3), Grey(4)})),
    ParamName{});

FormatCase Rejected(const std::string& name, ByteVec file, FailureKind kind, const char* reason) {
  return Refused(name, FromBytes("a.pcx", std::move(file)), kind, reason);
}

class PcxRejectTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PcxRejectTest, FailsWithReason) { ExpectRefused(GetParam()); }

// Works on its own copy, so kValid stays intact and calls can be nested to change two bytes. The
// position must lie inside the file; it is not checked.
ByteVec WithByte(ByteVec b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// Its window runs from 0 to 1 across and 0 to 0 down, so setting byte 6 to 1 is enough to put ymin
// below ymax's row.
const ByteVec kValid = Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02});

INSTANTIATE_TEST_SUITE_P(
    Cases, PcxRejectTest,
    ::testing::Values(
        Rejected("NotPcx", WithByte(kValid, 0, 0x0B), FailureKind::Corrupt, "pcx: bad header"),
        Rejected("Version1", WithByte(kValid, 1, 1), FailureKind::Corrupt, "pcx: bad header"),
        Rejected("Version6", WithByte(kValid, 1, 6), FailureKind::Corrupt, "pcx: bad header"),
        Rejected("Encoding2", WithByte(kValid, 2, 2), FailureKind::Corrupt, "pcx: bad header"),
        Rejected("XmaxBelowXmin", WithByte(WithByte(kValid, 4, 5), 8, 4), FailureKind::Corrupt,
                 "pcx: bad header"),
        Rejected("YmaxBelowYmin", WithByte(kValid, 6, 1), FailureKind::Corrupt, "pcx: bad header"),
        Rejected("LineTooShortFor8Bit", Pcx({.width = 3, .bytes_per_line = 2}, {0xC6, 0}),
                 FailureKind::Corrupt, "pcx: bad header"),
        Rejected("LineTooShortFor1Bit",
                 Pcx({.bits = 1, .width = 9, .bytes_per_line = 1}, {0xC2, 0}), FailureKind::Corrupt,
                 "pcx: bad header"),
        Rejected("TwoBitsTwoPlanes", Pcx({.bits = 2, .planes = 2}, {0xC2, 0}),
                 FailureKind::Unsupported, "pcx: unsupported depth"),
        Rejected("FourBitsTwoPlanes", Pcx({.bits = 4, .planes = 2}, {0xC2, 0}),
                 FailureKind::Unsupported, "pcx: unsupported depth"),
        Rejected("EightBitsTwoPlanes", Pcx({.planes = 2}, {0xC2, 0}), FailureKind::Unsupported,
                 "pcx: unsupported depth"),
        Rejected("OneBitFivePlanes", Pcx({.bits = 1, .planes = 5}, {0xC5, 0}),
                 FailureKind::Unsupported, "pcx: unsupported depth"),
        Rejected("ZeroPlanes", Pcx({.planes = 0}, {0xC1, 0}), FailureKind::Unsupported,
                 "pcx: unsupported depth"),
        Rejected("ThreeBits", Pcx({.bits = 3}, {0xC1, 0}), FailureKind::Unsupported,
                 "pcx: unsupported depth"),
        Rejected("RleEndsInsideImage",
                 Pcx({.width = 3, .height = 2, .bytes_per_line = 3}, {0xC4, 7}),
                 FailureKind::Truncated, "truncated"),
        Rejected("RleEndsBeforeRunValue", Pcx({.width = 3, .bytes_per_line = 3}, {0x01, 0xC2}),
                 FailureKind::Truncated, "truncated"),
        Rejected("RawDataShort",
                 Pcx({.encoding = 0, .width = 3, .height = 2, .bytes_per_line = 3},
                     {1, 2, 3, 4, 5}),
                 FailureKind::Truncated, "truncated"),
        // 2^24 pixels, as many as any file may declare, over a few bytes:
        // refused before allocating.
        Rejected("HugeRleCanvas",
                 Pcx({.width = 4096, .height = 4096, .bytes_per_line = 4096}, ByteVec(64, 0xC1)),
                 FailureKind::Truncated, "truncated"),
        Rejected("HugeRawCanvas",
                 Pcx({.encoding = 0, .width = 4096, .height = 4096, .bytes_per_line = 4096},
                     ByteVec(64, 0)),
                 FailureKind::Truncated, "truncated"),
        // A canvas beyond the price of its data, the palette paying for none:
        // with the palette it would pass that bound, and be short of data.
        Rejected("PalettePaysForNoPixels",
                 Pcx({.width = 4096, .height = 4300, .bytes_per_line = 4096}, {0xC1, 0},
                     VgaTail(0x0C)),
                 FailureKind::TooLarge, "too large"),
        // Runs of nothing are data, but cannot pay for 2^30 pixels.
        Rejected("CanvasBeyondWhatItsDataPays",
                 Pcx({.bits = 1, .width = 65535, .height = 16384, .bytes_per_line = 8192},
                     [] {
                       ByteVec runs;
                       for (int i = 0; i < 16384; ++i) runs.insert(runs.end(), {0xC0, 0});
                       return runs;
                     }()),
                 FailureKind::TooLarge, "too large"),
        Rejected("MorePixelsThanABitmapHolds",
                 Pcx({.width = 65535, .height = 65535, .bytes_per_line = 65535}, ByteVec(64, 0xC1)),
                 FailureKind::TooLarge, "too large")),
    ParamName{});

}  // namespace
}  // namespace qim

/*
 * Checks PCX decoding in two ways: fixture files against reference pixels, and files assembled in
 * memory against pixels or failure texts worked out by hand. Pcx turns a set of header fields,
 * image data and an optional tail into a whole file, which the decoding cases and the refusal
 * cases share. Header faults are mostly made by changing single bytes of one small valid file, so
 * that a refusal can be put down to that change. Decoded images go through one comparison helper,
 * whichever way their file was made.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

using test::AsRgba;
using test::ReferenceRgba;

// Gives the failure's text for a file that is refused; the truncation test relies on "loaded"
// standing for a file that was not.
std::string FailureReason(const std::string& name, const ByteVec& bytes) {
  return test::LoadFailure(name, bytes);
}

// ---- files written by ppmtopcx and ImageMagick, read back by pcxtoppm ----

struct ToolFile {
  // Names the fixture and also the generated test, so it must be unique and hold only letters,
  // digits and underscores.
  std::string stem;
  bool vga_palette;  // ends with 0C and 768 palette bytes
  friend void PrintTo(const ToolFile& f, std::ostream* os) { *os << f.stem; }
};

class PcxToolFileTest : public ::testing::TestWithParam<ToolFile> {};

TEST_P(PcxToolFileTest, MatchesReferenceReader) {
  const std::string stem = "pcx/" + GetParam().stem;
  int w = 0, h = 0;
  // Fills in w and h, so it has to run before the comparison that reads them.
  const std::vector<std::uint8_t> expected = ReferenceRgba(stem, w, h);
  const ByteVec bytes = test::ReadFile(test::Fixture(stem + ".pcx"));
  test::ExpectMatchesReference(DecodeImageData(GetParam().stem + ".pcx", bytes), w, h, expected,
                                4);
}

TEST_P(PcxToolFileTest, TruncatedCopiesFail) {
  const ByteVec bytes = test::ReadFile(test::Fixture("pcx/" + GetParam().stem + ".pcx"));
  // The palette block is 1 mark byte and 768 colour bytes, 769 in all. The cut must fall before
  // it: an 8-bit file that lost only its palette can still decode, as a grey ramp.
  const std::size_t data_end = bytes.size() - (GetParam().vga_palette ? 769 : 0);
  // In order: an empty file, a header one byte short, a whole header with no data, and image data
  // without its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{127}, std::size_t{128}, data_end - 1}) {
    const ByteVec part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(FailureReason("a.pcx", part), "loaded") << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PcxToolFileTest,
    ::testing::Values(ToolFile{"planes1", false},  // 1 bit x 1 plane, 2 colours
                      ToolFile{"planes2", false},  // 1 bit x 2 planes
                      ToolFile{"planes3", false},  // 1 bit x 3 planes
                      ToolFile{"planes4", false},  // 1 bit x 4 planes, 16 colours
                      ToolFile{"packed2", false},  // 2 bits x 1 plane
                      ToolFile{"packed4", false},  // 4 bits x 1 plane, odd bytes per line
                      ToolFile{"vga8", true},      // 8 bits, 256-colour palette at the end
                      ToolFile{"im_vga8", true},
                      ToolFile{"rgb24", false},    // 8 bits x 3 planes, odd bytes per line
                      ToolFile{"im_rgba32", false}),  // 8 bits x 4 planes with alpha
    [](const auto& p) { return p.param.stem; });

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

struct BuiltCase {
  std::string name;
  ByteVec file;
  int width, height;
  // Row by row from the top, width x height pixels.
  std::vector<TPixel> expected;
  friend void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }
};

class PcxBuiltTest : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(PcxBuiltTest, DecodesAsWorkedOut) {
  const BuiltCase& c = GetParam();
  test::ExpectMatchesReference(DecodeImageData("a.pcx", c.file), c.width, c.height,
                                AsRgba(c.expected), 4);
}

// In coded data a byte from C0 up is a run: its low six bits are the count and the next byte is
// the value. C4 07 C2 09 is thus four 7s and two 9s, which over lines of 3 gives 7 7 7 and 7 9 9.
// FF 30 asks for 63 bytes where 2 fit. A literal such as EF must itself be written as a run of
// one, C1 EF.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcxBuiltTest,
    ::testing::Values(
        // Without a palette block an 8-bit image is a grey ramp.
        BuiltCase{"RunCrossesLineEnd",
                  Pcx({.width = 3, .height = 2, .bytes_per_line = 3}, {0xC4, 7, 0xC2, 9}),
                  3, 2, {Grey(7), Grey(7), Grey(7), Grey(7), Grey(9), Grey(9)}},
        BuiltCase{"ZeroCountWritesNothing",
                  Pcx({.width = 2, .bytes_per_line = 2}, {0xC0, 0x55, 0x10, 0x20}),
                  2, 1, {Grey(0x10), Grey(0x20)}},
        BuiltCase{"RunPastImageEndIsDropped",
                  Pcx({.width = 2, .bytes_per_line = 2}, {0xFF, 0x30}), 2, 1,
                  {Grey(0x30), Grey(0x30)}},
        // One literal byte is the least data that fills a one-byte image.
        BuiltCase{"LoneLiteralFillsImage", Pcx({}, {0x05}), 1, 1, {Grey(5)}},
        // Raw lines of 3 bytes, the third padding; bytes from C0 are plain values.
        BuiltCase{"UncompressedWithPadding",
                  Pcx({.encoding = 0, .width = 2, .height = 2, .bytes_per_line = 3},
                      {0xC1, 0xC2, 0xEE, 0x01, 0x02, 0xEE}),
                  2, 2, {Grey(0xC1), Grey(0xC2), Grey(0x01), Grey(0x02)}},
        // Each plane line is 3 bytes though 1 holds the pixels; padding bits set.
        BuiltCase{"PlanesStartAtBytesPerLine",
                  Pcx({.bits = 1, .planes = 2, .width = 3, .bytes_per_line = 3,
                       .palette = kFourColours},
                      {0xBF, 0xBF, 0xBF, 0x7F, 0xBF, 0xBF}),
                  3, 1, {Rgb(200, 100, 50), Rgb(0, 255, 0), Rgb(1, 2, 3)}},
        BuiltCase{"OneBitUsesHeaderEntries",
                  Pcx({.bits = 1, .width = 3, .palette = kFourColours}, {0xA0}), 3, 1,
                  {Rgb(200, 100, 50), Rgb(10, 20, 30), Rgb(200, 100, 50)}},
        BuiltCase{"OneBitEqualEntriesAreBlackAndWhite",
                  Pcx({.bits = 1, .width = 3}, {0xA0}), 3, 1,
                  {Rgb(255, 255, 255), Rgb(0, 0, 0), Rgb(255, 255, 255)}},
        // Version 3 means "no palette", whatever the header holds: indices 0, 1, 14, 15.
        BuiltCase{"Version3PackedUsesEgaPalette",
                  Pcx({.version = 3, .bits = 4, .width = 4, .bytes_per_line = 2,
                       .palette = kFourColours},
                      {0x01, 0xC1, 0xEF}),
                  4, 1,
                  {Rgb(0, 0, 0), Rgb(0, 0, 0xAA), Rgb(0xFF, 0xFF, 0x55), Rgb(0xFF, 0xFF, 0xFF)}},
        BuiltCase{"Version3PlanesUseEgaPalette",
                  Pcx({.version = 3, .bits = 1, .planes = 4, .width = 4,
                       .palette = kFourColours},
                      {0x50, 0x30, 0x30, 0x30}),
                  4, 1,
                  {Rgb(0, 0, 0), Rgb(0, 0, 0xAA), Rgb(0xFF, 0xFF, 0x55), Rgb(0xFF, 0xFF, 0xFF)}},
        BuiltCase{"VgaPaletteAfterMark",
                  Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02}, VgaTail(0x0C)), 2, 1,
                  {Rgb(1, 254, 7), Rgb(2, 253, 7)}},
        BuiltCase{"NoMarkMeansGreyRamp",
                  Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02}, VgaTail(0x0B)), 2, 1,
                  {Grey(1), Grey(2)}},
        // Planes R, G, B, A; an alpha plane of zeros is no alpha at all.
        BuiltCase{"FourPlanesAllTransparentAreOpaque",
                  Pcx({.planes = 4, .width = 2, .bytes_per_line = 2},
                      {10, 20, 30, 40, 50, 60, 0xC2, 0}),
                  2, 1, {Rgb(10, 30, 50), Rgb(20, 40, 60)}},
        BuiltCase{"WindowOffsetOnlySetsSize",
                  Pcx({.width = 2, .bytes_per_line = 2, .xmin = 300, .ymin = 7}, {0x03, 0x04}),
                  2, 1, {Grey(3), Grey(4)}}),
    [](const auto& p) { return p.param.name; });

struct RejectCase {
  std::string name;
  ByteVec file;
  // The whole text, compared exactly, so rewording a message in the decoder means changing it
  // here.
  std::string reason;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class PcxRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(PcxRejectTest, FailsWithReason) {
  EXPECT_EQ(FailureReason("a.pcx", GetParam().file), GetParam().reason);
}

// Works on its own copy, so kValid stays intact and calls can be nested to change two bytes. The
// position must lie inside the file; it is not checked.
ByteVec WithByte(ByteVec b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// Its window runs from 0 to 1 across and 0 to 0 down, so setting byte 6 to 1 is enough to put ymin
// below ymax's row.
const ByteVec kValid = Pcx({.width = 2, .bytes_per_line = 2}, {0x01, 0x02});

// The depth cases carry enough data for their declared lines, so that running out of data cannot
// be the cause: C5 00 gives the five bytes that five planes need. The short-line cases declare too
// few bytes for the width: 9 one-bit pixels need 2 bytes, not 1. In the huge coded canvas, 64
// bytes of C1 make 32 runs of one byte, against the 16777216 bytes declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcxRejectTest,
    ::testing::Values(
        RejectCase{"NotPcx", WithByte(kValid, 0, 0x0B), "pcx: bad header"},
        RejectCase{"Version1", WithByte(kValid, 1, 1), "pcx: bad header"},
        RejectCase{"Version6", WithByte(kValid, 1, 6), "pcx: bad header"},
        RejectCase{"Encoding2", WithByte(kValid, 2, 2), "pcx: bad header"},
        RejectCase{"XmaxBelowXmin", WithByte(WithByte(kValid, 4, 5), 8, 4), "pcx: bad header"},
        RejectCase{"YmaxBelowYmin", WithByte(kValid, 6, 1), "pcx: bad header"},
        RejectCase{"LineTooShortFor8Bit",
                   Pcx({.width = 3, .bytes_per_line = 2}, {0xC6, 0}), "pcx: bad header"},
        RejectCase{"LineTooShortFor1Bit",
                   Pcx({.bits = 1, .width = 9, .bytes_per_line = 1}, {0xC2, 0}),
                   "pcx: bad header"},
        RejectCase{"TwoBitsTwoPlanes", Pcx({.bits = 2, .planes = 2}, {0xC2, 0}),
                   "pcx: unsupported depth"},
        RejectCase{"FourBitsTwoPlanes", Pcx({.bits = 4, .planes = 2}, {0xC2, 0}),
                   "pcx: unsupported depth"},
        RejectCase{"EightBitsTwoPlanes", Pcx({.planes = 2}, {0xC2, 0}),
                   "pcx: unsupported depth"},
        RejectCase{"OneBitFivePlanes", Pcx({.bits = 1, .planes = 5}, {0xC5, 0}),
                   "pcx: unsupported depth"},
        RejectCase{"ZeroPlanes", Pcx({.planes = 0}, {0xC1, 0}), "pcx: unsupported depth"},
        RejectCase{"ThreeBits", Pcx({.bits = 3}, {0xC1, 0}), "pcx: unsupported depth"},
        RejectCase{"RleEndsInsideImage",
                   Pcx({.width = 3, .height = 2, .bytes_per_line = 3}, {0xC4, 7}), "truncated"},
        RejectCase{"RleEndsBeforeRunValue",
                   Pcx({.width = 3, .bytes_per_line = 3}, {0x01, 0xC2}), "truncated"},
        RejectCase{"RawDataShort",
                   Pcx({.encoding = 0, .width = 3, .height = 2, .bytes_per_line = 3},
                       {1, 2, 3, 4, 5}),
                   "truncated"},
        // 2^24 pixels, as many as any file may declare, over a few bytes:
        // refused before allocating.
        RejectCase{"HugeRleCanvas",
                   Pcx({.width = 4096, .height = 4096, .bytes_per_line = 4096},
                       ByteVec(64, 0xC1)),
                   "truncated"},
        RejectCase{"HugeRawCanvas",
                   Pcx({.encoding = 0, .width = 4096, .height = 4096,
                        .bytes_per_line = 4096},
                       ByteVec(64, 0)),
                   "truncated"},
        RejectCase{"MorePixelsThanABitmapHolds",
                   Pcx({.width = 65535, .height = 65535, .bytes_per_line = 65535},
                       ByteVec(64, 0xC1)),
                   "too large"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace qim

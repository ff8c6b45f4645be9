/*
 * Checks how icon files decode, through DecodeImageData and shared case tables. Some inputs are
 * stored fixtures compared with reference pixels; the rest are assembled in memory, where Dib and
 * the PNG makers produce entry data, Entry adds what the directory claims about it, and Icon joins
 * both into a file. The built cases sit in three tables (which entry is chosen, pixel and mask
 * values, refusals) that run through the one IcoBuilt test. Expected pixels are written B, G, R,
 * A.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;
using ByteVec = std::vector<std::uint8_t>;

ByteVec IcoFixture(const std::string& name) { return test::ReadFile(test::Fixture("ico/" + name)); }

// --- files made by other writers ---------------------------------------------

class IcoToolFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(IcoToolFiles, MatchReferenceReader) { ExpectDecodes(GetParam()); }

// Expected pixels: R, G, B, A bytes from winicontopam.
INSTANTIATE_TEST_SUITE_P(Fixtures, IcoToolFiles,
                         ::testing::Values(Decodes("rgba32", FromFixture("ico/rgba32.ico"),
                                                   Reference("ico/rgba32.rgba", 5, 3)),
                                           Decodes("pal4_mask", FromFixture("ico/pal4_mask.ico"),
                                                   Reference("ico/pal4_mask.rgba", 5, 3)),
                                           Decodes("mono", FromFixture("ico/mono.ico"),
                                                   Reference("ico/mono.rgba", 9, 3))),
                         ParamName{});

// The points lie at corners and on both sides of the 127/128 border, where four flat quadrants
// meet. Swapped axes would exchange green and blue, a vertical flip would exchange red and blue,
// and the half-transparent quadrant shows that alpha survives.
TEST(IcoMultiSize, The256PngEntryWinsOverTheSmallDib) {
  const TBitmap b = DecodeImageData("multi.ico", IcoFixture("multi.ico"));
  ASSERT_EQ(b.Width(), 256);
  ASSERT_EQ(b.Height(), 256);
  // Pixels of big256.png as ImageMagick lists them (txt:), written B, G, R, A.
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 255, 255}));
  EXPECT_EQ(b.At(127, 127), (TPixel{0, 0, 255, 255}));
  EXPECT_EQ(b.At(128, 127), (TPixel{0, 255, 0, 255}));
  EXPECT_EQ(b.At(255, 0), (TPixel{0, 255, 0, 255}));
  EXPECT_EQ(b.At(0, 255), (TPixel{255, 0, 0, 255}));
  EXPECT_EQ(b.At(128, 128), (TPixel{0, 255, 255, 128}));
  EXPECT_EQ(b.At(255, 255), (TPixel{0, 255, 255, 128}));
}

// The data ends after the colour rows (6 + 16 directory, 40 header, 16 x 4
// palette, 3 rows of 4 bytes = 138): the icon is then opaque. Every other cut
// fails as truncated; one that keeps just the directory leaves its entry
// outside the file.
TEST(IcoTruncation, OnlyACutRightAfterTheColourRowsLoads) {
  const ByteVec file = IcoFixture("pal4_mask.ico");
  // One entry, so 6 + 16 = 22. A cut here leaves the directory whole but not one byte of the
  // entry's data, hence the different reason expected below.
  constexpr std::size_t kDirectoryEnd = 22;
  constexpr std::size_t kColourRowsEnd = 138;
  // Without this the loop might never reach the cut at 138, and the one case that should load
  // would go untested.
  ASSERT_GT(file.size(), kColourRowsEnd);
  // Stops one byte short of the full file, which the fixture suite above already decodes.
  for (std::size_t n = 0; n < file.size(); ++n) {
    const Bytes cut(file.data(), n);
    if (n != kColourRowsEnd) {
      const char* reason = n == kDirectoryEnd ? "ico: no entry inside the file" : "truncated";
      EXPECT_TRUE(FailsWith([&] { (void)DecodeImageData("x.ico", cut); }, FailureKind::Truncated,
                            reason))
          << "cut to " << n;
      continue;
    }
    const TBitmap b = DecodeImageData("x.ico", cut);
    for (const TPixel& p : b.Pixels()) EXPECT_EQ(p.A, 255);
  }
}

// --- byte-built files ------------------------------------------------------

void Put16(ByteVec& v, std::uint32_t x) {
  // Low byte first, as the ICO and BMP formats store numbers: 0x1234 becomes 34 12. Bits above the
  // lower 16 are dropped.
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(ByteVec& v, std::uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
ByteVec Cat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A DIB entry: INFO header whose height counts colour and mask rows, then
// `body` (palette or masks, colour rows, mask rows).
ByteVec Dib(std::int32_t width, std::int32_t header_height, std::uint16_t bits, const ByteVec& body,
            std::uint32_t compression = 0, std::uint32_t colours_used = 0,
            std::uint32_t header_size = 40) {
  // The fields written here always take 40 bytes; header_size changes only the declared size. A
  // caller declaring a longer header must put the extra bytes at the front of body, as the
  // 124-byte case does with 84 zeros.
  ByteVec v;
  Put32(v, header_size);
  Put32(v, static_cast<std::uint32_t>(width));
  // The cast keeps the two's complement bits, so -2 is stored as FE FF FF FF and reads back as
  // negative.
  Put32(v, static_cast<std::uint32_t>(header_height));
  Put16(v, 1);
  Put16(v, bits);
  Put32(v, compression);
  for (int i = 0; i < 3; ++i) Put32(v, 0);
  Put32(v, colours_used);
  Put32(v, 0);
  return Cat(v, body);
}

// What one directory entry says, beside the bytes it really has. The overrides change only the
// directory, never the data, so a test can make the two disagree. offset and size are 64 bits wide
// so that -1 stays apart from every value the 32-bit fields can hold.
struct Entry {
  ByteVec data;
  std::uint8_t dir_width = 1, dir_height = 1;  // what the directory claims
  std::int64_t offset = -1;                    // -1: where the data is placed
  std::int64_t size = -1;                      // -1: the data's size
};

ByteVec Icon(const std::vector<Entry>& entries, std::uint16_t type = 1) {
  ByteVec v;
  Put16(v, 0);
  Put16(v, type);
  Put16(v, static_cast<std::uint32_t>(entries.size()));
  // Data starts right after the directory: at 22 with one entry, at 38 with two.
  std::uint32_t at = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const Entry& e : entries) {
    v.insert(v.end(), {e.dir_width, e.dir_height, 0, 0});
    Put16(v, 1);
    // Every entry claims 32 bits here, even a 24-bit one, so the directory cannot settle a choice
    // by depth; the cases that turn on bits per pixel need the entry's own header.
    Put16(v, 32);
    Put32(v, e.size >= 0 ? static_cast<std::uint32_t>(e.size)
                         : static_cast<std::uint32_t>(e.data.size()));
    Put32(v, e.offset >= 0 ? static_cast<std::uint32_t>(e.offset) : at);
    // Advances by the real length even when the entry claims another size or offset, so the
    // entries after it still point at their own data.
    at += static_cast<std::uint32_t>(e.data.size());
  }
  // Must follow the directory's order, because the offsets above were added up in that order.
  for (const Entry& e : entries) v = Cat(v, e.data);
  return v;
}

// 1 x 1 entries: one colour row and one mask row, each padded to 4 bytes.
ByteVec Opaque24(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  return Dib(1, 2, 24, {b, g, r, 0, 0, 0, 0, 0});
}
ByteVec Opaque32(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  return Dib(1, 2, 32, {b, g, r, 255, 0, 0, 0, 0});
}

// Transparent pixels are expected with their colour zeroed too: a masked 1, 2, 3 comes out as 0,
// 0, 0, 0.
constexpr TPixel kClear{0, 0, 0, 0};
// Expected for a palette index past the colours in use: black, and still opaque.
constexpr TPixel kBlack{0, 0, 0, 255};

FormatCase Built(const std::string& name, ByteVec file, std::int32_t width, std::int32_t height,
                 std::vector<TPixel> expected) {
  return Decodes(name, FromBytes("x.ico", std::move(file)),
                 Pixels(width, height, std::move(expected)));
}

FormatCase Fails(const std::string& name, ByteVec file, FailureKind kind, const char* reason) {
  return Refused(name, FromBytes("x.ico", std::move(file)), kind, reason);
}

class IcoBuilt : public ::testing::TestWithParam<FormatCase> {};

// The tables mix files that decode with files that are refused, so this takes either kind, unlike
// the fixture suite.
TEST_P(IcoBuilt, DecodesOrFails) { ExpectOutcome(GetParam()); }

// Which entry is decoded: sizes come from each entry's own header.
std::vector<FormatCase> ChoiceCases() {
  // One row of two pixels: 6 colour bytes padded to 8, then a 4-byte mask row. Being larger than
  // the 1 x 1 entries, it should win wherever it lies inside the file.
  const ByteVec two_wide = Dib(2, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0});
  const ByteVec png_1x1_rgba = test::MakeRgbaPng(1, 1, {7, 8, 9, 255});  // 32 bits a pixel
  // The data is one scanline: filter byte 0, then the single pixel in the top bit.
  const ByteVec png_1x1_grey = test::MakePng(1, 1, 1, 0, {0, 0x80});     // 1 bit a pixel
  ByteVec broken_png = png_1x1_rgba;
  // 8 signature bytes, 4 of length, 4 of chunk type and 13 of IHDR data put the CRC at byte 29.
  broken_png[29] ^= 0xFF;  // the IHDR CRC
  return {
      Built("own_header_beats_directory", Icon({{Opaque24(9, 9, 9), 32, 32}, {two_wide, 1, 1}}), 2,
            1, {{1, 2, 3, 255}, {4, 5, 6, 255}}),
      Built("same_size_more_bits_wins", Icon({{Opaque24(9, 9, 9)}, {Opaque32(1, 2, 3)}}), 1, 1,
            {{1, 2, 3, 255}}),
      Built("full_tie_keeps_first", Icon({{Opaque24(1, 2, 3)}, {Opaque24(9, 9, 9)}}), 1, 1,
            {{1, 2, 3, 255}}),
      Built("png_entry_measured_by_ihdr", Icon({{png_1x1_rgba}, {Opaque24(9, 9, 9)}}), 1, 1,
            {{7, 8, 9, 255}}),
      Built("png_bits_from_depth_and_colour_type", Icon({{png_1x1_grey}, {Opaque24(1, 2, 3)}}), 1,
            1, {{1, 2, 3, 255}}),
      Built("larger_dib_beats_png", Icon({{png_1x1_rgba, 0, 0}, {two_wide}}), 2, 1,
            {{1, 2, 3, 255}, {4, 5, 6, 255}}),
      Built("entry_outside_file_is_no_candidate",
            Icon({{two_wide, 0, 0, 100000}, {Opaque24(1, 2, 3)}}), 1, 1, {{1, 2, 3, 255}}),
      Built("size_past_end_is_cut", Icon({{Opaque24(1, 2, 3), 1, 1, -1, 0x7FFFFFFF}}), 1, 1,
            {{1, 2, 3, 255}}),
      Built("cursor_type_named_ico", Icon({{Opaque24(1, 2, 3)}}, 2), 1, 1, {{1, 2, 3, 255}}),
      Fails("no_entry_inside_file", Icon({{Opaque24(1, 2, 3), 1, 1, 5000}}), FailureKind::Truncated,
            "ico: no entry inside the file"),
      // The larger entry is broken; the smaller one is not tried instead.
      Fails("chosen_entry_fails_alone",
            Icon({{Dib(2, 2, 8, {2, 0, 0, 1}, 1)}, {Opaque24(1, 2, 3)}}), FailureKind::Unsupported,
            "ico: unsupported compression"),
      Fails("broken_png_entry", Icon({{broken_png}}), FailureKind::Corrupt, "png: bad crc"),
  };
}

// Colour and alpha of DIB entries, worked out by hand from the bytes.
std::vector<FormatCase> PixelCases() {
  // Mask bits run from the top of each byte: 0x80 hides the first pixel, 0x40 the second, 0xC0
  // both. In the palette case 0x01 is the bottom row (indices 0 and 1) and 0x31 the top one (3 and
  // 1); the last mask row, 0x40, belongs to the top row and clears its second pixel.
  return {
      Built("rgba32_all_zero_alpha_takes_mask",
            Icon({{Dib(2, 2, 32, {1, 2, 3, 0, 4, 5, 6, 0, 0x80, 0, 0, 0})}}), 2, 1,
            {kClear, {4, 5, 6, 255}}),
      Built("rgba32_alpha_ignores_mask",
            Icon({{Dib(2, 2, 32, {1, 2, 3, 0x80, 4, 5, 6, 0, 0xC0, 0, 0, 0})}}), 2, 1,
            {{1, 2, 3, 0x80}, kClear}),
      Built("rgba32_zero_alpha_without_mask_is_opaque", Icon({{Dib(1, 2, 32, {1, 2, 3, 0})}}), 1, 1,
            {{1, 2, 3, 255}}),
      // Bit 15 clear would be transparent in a BMP; in an icon only the mask counts.
      Built("rgb16_bit15_ignored", Icon({{Dib(2, 2, 16, {0x1F, 0x00, 0x00, 0xFC, 0x40, 0, 0, 0})}}),
            2, 1, {{255, 0, 0, 255}, kClear}),
      Built("bitfields16_masks_after_header",
            Icon({{Dib(1, 2, 16, {0x00, 0xF8, 0x00, 0x00, 0xE0, 0x07, 0x00, 0x00,
                                  0x1F, 0x00, 0x00, 0x00,  // masks
                                  0x00, 0xF8, 0,    0,    0,    0,    0,    0},
                       3)}}),
            1, 1, {{0, 0, 255, 255}}),
      // Rows bottom first; palette of 2 (colours used), index 3 lies past it.
      Built("pal4_two_rows_index_past_palette",
            Icon({{Dib(2, 4, 4, {10,   20, 30, 0, 40, 50, 60, 0, 0x01, 0, 0, 0,
                                 0x31, 0,  0,  0, 0,  0,  0,  0, 0x40, 0, 0, 0},
                       0, 2)}}),
            2, 2, {{kBlack, kClear, {10, 20, 30, 255}, {40, 50, 60, 255}}}),
      // The V5 fields past the INFO layout (masks, colour space) play no part at 24 bits.
      Built("v5_header_accepted",
            Icon({{Cat(Dib(1, 2, 24, ByteVec(124 - 40, 0), 0, 0, 124), {1, 2, 3, 0, 0, 0, 0, 0})}}),
            1, 1, {{1, 2, 3, 255}}),
  };
}

std::vector<FormatCase> RejectCases() {
  ByteVec bad_reserved = Icon({{Opaque24(1, 2, 3)}});
  // Low byte of the reserved field; the rest of the icon stays valid.
  bad_reserved[0] = 1;
  ByteVec no_entries = Icon({{Opaque24(1, 2, 3)}});
  // Low byte of the entry count, which turns 1 into 0.
  no_entries[4] = 0;
  ByteVec cut_directory = Icon({{Opaque24(1, 2, 3)}, {Opaque24(1, 2, 3)}});
  // Two entries need 38 bytes of directory, so this cut falls inside the second one.
  cut_directory.resize(30);
  // A mask that is missing altogether is accepted, but a partial one is not: in mask_cut_short,
  // height 4 means two rows, whose masks need 8 bytes, and only 4 follow the colour rows.
  return {
      Fails("reserved_not_0", bad_reserved, FailureKind::Corrupt, "ico: bad reserved field"),
      Fails("type_3", Icon({{Opaque24(1, 2, 3)}}, 3), FailureKind::Corrupt, "ico: bad type"),
      Fails("no_entries", no_entries, FailureKind::Corrupt, "ico: no entries"),
      Fails("directory_cut_short", cut_directory, FailureKind::Truncated, "truncated"),
      Fails("entry_header_cut_short", Icon({{ByteVec{40, 0, 0, 0, 1, 0}}}), FailureKind::Truncated,
            "truncated"),
      Fails("odd_height", Icon({{Dib(1, 3, 24, ByteVec(16))}}), FailureKind::Corrupt,
            "ico: bad height"),
      Fails("negative_height", Icon({{Dib(1, -2, 24, ByteVec(8))}}), FailureKind::Corrupt,
            "ico: bad height"),
      Fails("width_0", Icon({{Dib(0, 2, 24, ByteVec(8))}}), FailureKind::Corrupt, "ico: bad width"),
      Fails("rle8", Icon({{Dib(1, 2, 8, {1, 0, 0, 1}, 1)}}), FailureKind::Unsupported,
            "ico: unsupported compression"),
      Fails("bitfields_24_bits", Icon({{Dib(1, 2, 24, ByteVec(20), 3)}}), FailureKind::Unsupported,
            "ico: unsupported compression"),
      Fails("bit_count_2", Icon({{Dib(1, 2, 2, ByteVec(24))}}), FailureKind::Corrupt,
            "ico: bad bit count"),
      Fails("core_header", Icon({{ByteVec{12, 0, 0, 0, 1, 0, 2, 0, 1, 0, 24, 0, 1, 2, 3, 0}}}),
            FailureKind::Corrupt, "ico: bad header size"),
      Fails("colour_rows_cut_short", Icon({{Dib(1, 4, 24, {1, 2, 3, 0, 4, 5})}}),
            FailureKind::Truncated, "truncated"),
      Fails("mask_cut_short", Icon({{Dib(1, 4, 24, {1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0, 0})}}),
            FailureKind::Truncated, "truncated"),
  };
}

// The prefixes Choice, Pixels and Rejects keep the three tables apart in the test names, since all
// of them run the same IcoBuilt test.
INSTANTIATE_TEST_SUITE_P(Choice, IcoBuilt, ::testing::ValuesIn(ChoiceCases()), ParamName{});
INSTANTIATE_TEST_SUITE_P(Pixels, IcoBuilt, ::testing::ValuesIn(PixelCases()), ParamName{});
INSTANTIATE_TEST_SUITE_P(Rejects, IcoBuilt, ::testing::ValuesIn(RejectCases()), ParamName{});

TEST(IcoPngEntry, PngSuiteFileWrappedInAnIconDecodesAsThePng) {
  const ByteVec png = test::ReadFile(test::SharedTestData() / "pngsuite" / "basn6a08.png");
  // basn6a08.rgba comes from pngtopam, which like our loader ignores gAMA.
  ExpectDecodes(Decodes("png", FromBytes("x.ico", Icon({{png, 32, 32}})),
                        Reference("ico/basn6a08.rgba", 32, 32)));
}

TEST(IcoLimits, EntryAboveThePixelLimitFails) {
  // Header height 8 means 4 rows, so the image has 4 x 4 = 16 pixels. The body is a full
  // 256-colour palette, 16 bytes of colour rows and 4 mask rows padded to 4 bytes each.
  const ByteVec icon = Icon({{Dib(4, 8, 8, ByteVec(256 * 4 + 16 + 16))}});
  EXPECT_TRUE(FailsWith([&] { (void)DecodeImageData("x.ico", icon, Limits{15}); },
                        FailureKind::TooLarge, "too large"));
  // Exactly 16 is allowed, so the limit is inclusive. It also shows that mask rows are not
  // counted, as 4 x 8 = 32 would be refused.
  EXPECT_NO_THROW((void)DecodeImageData("x.ico", icon, Limits{16}));
}

}  // namespace
}  // namespace qim

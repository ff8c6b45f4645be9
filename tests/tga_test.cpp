/*
 * Tests TGA decoding through DecodeImageData in three ways: files from an outside tool against
 * reference pixels, files built byte by byte against pixels worked out by hand, and bad files
 * against the exact reason for refusal. Tga puts a header made from named fields before a body,
 * and WithExtension adds a trailing area and footer, so a case states little beyond the bytes it
 * is about. Expected pixels of built files are written in blue, green, red, alpha order and pass
 * through AsRgba before the comparison.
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

std::string FailureReason(const std::string& name, const ByteVec& bytes) {
  return test::LoadFailure(name, bytes);
}

// ---- files written by pamtotga, read back by tgatoppm ----

class TgaToolFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TgaToolFileTest, MatchesReferenceReader) {
  const std::string stem = "tga/" + GetParam();
  int w = 0, h = 0;
  const std::vector<std::uint8_t> expected = ReferenceRgba(stem, w, h);
  const ByteVec bytes = test::ReadFile(test::Fixture(stem + ".tga"));
  test::ExpectMatchesReference(DecodeImageData(GetParam() + ".tga", bytes), w, h, expected,
                                4);
}

TEST_P(TgaToolFileTest, TruncatedCopiesFail) {
  const ByteVec bytes = test::ReadFile(test::Fixture("tga/" + GetParam() + ".tga"));
  // Byte 0 holds the length of the ID that follows the 18-byte header, so id_end is where the
  // colour map or the pixels begin. The cuts give an empty file, a header one byte short, a bare
  // header, a file ending with its ID, one byte more, and all but the last byte.
  const std::size_t id_end = 18 + bytes[0];
  for (std::size_t cut : {std::size_t{0}, std::size_t{17}, std::size_t{18}, id_end,
                          id_end + 1, bytes.size() - 1}) {
    const ByteVec part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(FailureReason("a.tga", part), "loaded") << "cut at " << cut;
  }
}

// pamtotga writes bottom-up files with an image ID; its 32-bit files have an
// alpha-bit count of 0 but real alpha in the fourth byte.
INSTANTIATE_TEST_SUITE_P(Variants, TgaToolFileTest,
                         ::testing::Values("rle32_alpha", "raw32_alpha", "rle24", "raw24",
                                           "rle_mapped", "raw_mapped", "rle_grey", "raw_grey"));

TEST(TgaDetection, ContentAloneChoosesTga) {
  // The name gives no hint and TGA has no signature at its start, so the decoder has to be chosen
  // from the bytes alone; the expected width shows that the header was then read properly.
  const ByteVec bytes = test::ReadFile(test::Fixture("tga/rle_mapped.tga"));
  EXPECT_EQ(DecodeImageData("noextension", bytes).Width(), 11);
}

// ---- byte-built files, expected pixels worked out from their bytes ----

struct TgaHeaderFields {
  // The defaults describe one uncompressed 24-bit true-colour pixel without ID or colour map,
  // stored from the bottom left, so a case names only what differs. The cases use designated
  // initialisers, which must follow the order of declaration, so moving a field here breaks them.
  std::uint8_t id_length = 0, map_type = 0, image_type = 2;
  std::uint16_t map_first = 0, map_length = 0;
  std::uint8_t map_bits = 0;
  std::uint16_t width = 1, height = 1;
  // The low four bits of the descriptor count the alpha bits; 0x10 puts the first pixel at the
  // right, 0x20 puts it at the top, and 0x40 asks for interleaving.
  std::uint8_t pixel_bits = 24, descriptor = 0;
};

// The header, then `body`: ID, colour map and pixel data as the case needs.
ByteVec Tga(const TgaHeaderFields& f, const ByteVec& body) {
  ByteVec b;
  b.reserve(18 + body.size());
  // The new bytes are zero, and bytes 8 to 11, the image origin, are not written below, so they
  // stay 0.
  b.resize(18);
  // Stores the low byte first, as TGA does: 0x100 becomes 0x00, 0x01.
  auto put16 = [&](std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  b[0] = f.id_length;
  b[1] = f.map_type;
  b[2] = f.image_type;
  put16(3, f.map_first);
  put16(5, f.map_length);
  b[7] = f.map_bits;
  put16(12, f.width);
  put16(14, f.height);
  b[16] = f.pixel_bits;
  b[17] = f.descriptor;
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Appends a TGA 2.0 extension area of `size` bytes with the given attributes
// type, and the footer pointing at it.
ByteVec WithExtension(ByteVec file, std::uint8_t attributes, std::uint16_t size = 495) {
  // Taken before anything is appended, because the footer must give the place where the area
  // starts: 34 for kAlphaFile, with 18 header and 16 pixel bytes.
  const std::uint32_t offset = static_cast<std::uint32_t>(file.size());
  ByteVec area(size, 0);
  // The area opens with its own size, low byte first, so size must be at least 2; 495 is stored as
  // 0xEF, 0x01.
  area[0] = static_cast<std::uint8_t>(size);
  area[1] = static_cast<std::uint8_t>(size >> 8);
  // The attributes type is the byte at offset 494, the last one of a 495-byte area. An area of 494
  // bytes has no room for it, which one of the cases relies on.
  if (size > 494) area[494] = attributes;
  file.insert(file.end(), area.begin(), area.end());
  for (int s = 0; s < 32; s += 8) file.push_back(static_cast<std::uint8_t>(offset >> s));
  // The second offset, for a developer directory, is 0 because there is none. With the signature,
  // its full stop and the closing zero, the footer comes to 4 + 4 + 18 = 26 bytes, and it must end
  // the file.
  file.insert(file.end(), {0, 0, 0, 0});
  const std::string sig = "TRUEVISION-XFILE.";
  file.insert(file.end(), sig.begin(), sig.end());
  file.push_back(0);
  return file;
}

struct BuiltCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  std::string name;
  ByteVec file;
  int width, height;
  // Rows run from the top and pixels from the left, whatever origin the file declares, and colours
  // are not premultiplied.
  std::vector<TPixel> expected;
  friend void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }
};

class TgaBuiltTest : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(TgaBuiltTest, DecodesAsWorkedOut) {
  const BuiltCase& c = GetParam();
  test::ExpectMatchesReference(DecodeImageData("a.tga", c.file), c.width, c.height,
                                AsRgba(c.expected), 4);
}

// Stored values A, B, C, D in that order, as B, G, R bytes.
const ByteVec kFourValues = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr TPixel kA{1, 2, 3, 255}, kB{4, 5, 6, 255}, kC{7, 8, 9, 255}, kD{10, 11, 12, 255};
// A pixel with alpha 0 is expected as all zeros even when the file stores a colour: 10, 20, 30, 0
// also comes out as this.
constexpr TPixel kClear{0, 0, 0, 0};
// Expected where an index points outside the colour map.
constexpr TPixel kBlack{0, 0, 0, 255};

// 0x4210 holds 16 in each 5-bit field: (16 * 255 + 15) / 31 = 132.
const ByteVec kFiveBitValues = {0x00, 0x7C, 0xE0, 0x83, 0x1F, 0x00, 0x10, 0xC2};

// Four B, G, R, A values; premultiplied, the third would exceed 255.
const ByteVec kAlphaValues = {100, 50, 0, 128, 10, 20, 30, 0, 200, 0, 0, 128, 40, 40, 40, 255};
// Shared by five cases that differ only in what follows the pixels, so any difference between
// their results comes from the extension area.
const ByteVec kAlphaFile =
    Tga({.width = 4, .pixel_bits = 32, .descriptor = 8}, kAlphaValues);

// A stored row pair A B, C D with a bottom-left origin comes out as C D, A B. The 16-bit words,
// low byte first, are 0x7C00 red, 0x83E0 green, 0x001F blue and 0xC210 grey; only the second and
// fourth have the top bit set, so the others turn clear once it counts as alpha. In a run-length
// packet the low seven bits plus one give the count and the top bit marks a repeated value: 0x83
// repeats one value 4 times, 0x01 precedes 2 separate values, and 0xFF means 128 pixels, of which
// a 2-pixel image keeps 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, TgaBuiltTest,
    ::testing::Values(
        BuiltCase{"BottomLeftOrigin", Tga({.width = 2, .height = 2}, kFourValues), 2, 2,
                  {kC, kD, kA, kB}},
        BuiltCase{"TopLeftOrigin",
                  Tga({.width = 2, .height = 2, .descriptor = 0x20}, kFourValues), 2, 2,
                  {kA, kB, kC, kD}},
        BuiltCase{"BottomRightOrigin",
                  Tga({.width = 2, .height = 2, .descriptor = 0x10}, kFourValues), 2, 2,
                  {kD, kC, kB, kA}},
        BuiltCase{"TopRightOrigin",
                  Tga({.width = 2, .height = 2, .descriptor = 0x30}, kFourValues), 2, 2,
                  {kB, kA, kD, kC}},
        BuiltCase{"SixteenBitWithoutAlphaBitsIsOpaque",
                  Tga({.width = 4, .pixel_bits = 16}, kFiveBitValues), 4, 1,
                  {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {132, 132, 132, 255}}},
        BuiltCase{"SixteenBitTopBitIsAlpha",
                  Tga({.width = 4, .pixel_bits = 16, .descriptor = 1}, kFiveBitValues), 4, 1,
                  {kClear, {0, 255, 0, 255}, kClear, {132, 132, 132, 255}}},
        BuiltCase{"FifteenBit", Tga({.width = 4, .pixel_bits = 15}, kFiveBitValues), 4, 1,
                  {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {132, 132, 132, 255}}},
        BuiltCase{"GreyWithAlpha",
                  Tga({.image_type = 3, .width = 3, .pixel_bits = 16},
                      {10, 255, 200, 0, 77, 128}),
                  3, 1, {{10, 10, 10, 255}, kClear, {77, 77, 77, 128}}},
        // Entries for indices 2 and 3; indices 1 and 4 lie outside the map.
        BuiltCase{"MapStartsAtFirstIndex",
                  Tga({.map_type = 1, .image_type = 1, .map_first = 2, .map_length = 2,
                       .map_bits = 24, .width = 4, .pixel_bits = 8},
                      {1, 2, 3, 4, 5, 6, /* pixels */ 2, 3, 1, 4}),
                  4, 1, {kA, kB, kBlack, kBlack}},
        BuiltCase{"SixteenBitIndicesAndAlphaEntries",
                  Tga({.map_type = 1, .image_type = 1, .map_first = 0x100, .map_length = 2,
                       .map_bits = 32, .width = 4, .pixel_bits = 16},
                      {10, 20, 30, 255, 40, 50, 60, 128,
                       /* pixels */ 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x01}),
                  4, 1, {{40, 50, 60, 128}, {10, 20, 30, 255}, kBlack, kBlack}},
        BuiltCase{"SixteenBitEntriesWithAlphaBit",
                  Tga({.map_type = 1, .image_type = 1, .map_length = 2, .map_bits = 16,
                       .width = 3, .pixel_bits = 8, .descriptor = 1},
                      {0x00, 0x7C, 0xE0, 0x83, /* pixels */ 0, 1, 1}),
                  3, 1, {kClear, {0, 255, 0, 255}, {0, 255, 0, 255}}},
        BuiltCase{"TrueColourSkipsIdAndColourMap",
                  Tga({.id_length = 3, .map_type = 1, .map_length = 2, .map_bits = 24},
                      {'a', 'b', 'c', 9, 9, 9, 9, 9, 9, /* pixel */ 1, 2, 3}),
                  1, 1, {kA}},
        // A run of 4 fills the first row and starts the second; 2 raw values follow.
        BuiltCase{"RlePacketsCrossRows",
                  Tga({.image_type = 10, .width = 3, .height = 2, .descriptor = 0x20},
                      {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9}),
                  3, 2, {kA, kA, kA, kA, kB, kC}},
        BuiltCase{"RlePacketPastImageIsDropped",
                  Tga({.image_type = 10, .width = 2}, {0xFF, 1, 2, 3}), 2, 1, {kA, kA}},
        BuiltCase{"RleGreyAndRawPacket",
                  Tga({.image_type = 11, .width = 3, .pixel_bits = 8}, {0x81, 7, 0x00, 9}), 3,
                  1, {{7, 7, 7, 255}, {7, 7, 7, 255}, {9, 9, 9, 255}}},
        BuiltCase{"AllAlphaZeroMeansOpaque",
                  Tga({.width = 2, .pixel_bits = 32}, {1, 2, 3, 0, 4, 5, 6, 0}), 2, 1,
                  {kA, kB}},
        BuiltCase{"NoFooterKeepsAlpha", kAlphaFile, 4, 1,
                  {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}}},
        BuiltCase{"ExtensionSaysNoAlpha", WithExtension(kAlphaFile, 0), 4, 1,
                  {{100, 50, 0, 255}, {10, 20, 30, 255}, {200, 0, 0, 255}, {40, 40, 40, 255}}},
        BuiltCase{"ExtensionSaysAlpha", WithExtension(kAlphaFile, 3), 4, 1,
                  {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}}},
        // (100 * 255 + 64) / 128 = 199, (50 * 255 + 64) / 128 = 100, 398 -> 255.
        BuiltCase{"ExtensionSaysPremultiplied", WithExtension(kAlphaFile, 4), 4, 1,
                  {{199, 100, 0, 128}, kClear, {255, 0, 0, 128}, {40, 40, 40, 255}}},
        BuiltCase{"ShortExtensionAreaIsIgnored", WithExtension(kAlphaFile, 0, 494), 4, 1,
                  {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}}}),
    [](const auto& p) { return p.param.name; });

struct RejectCase {
  std::string name;
  ByteVec file;
  // Compared as a whole string, so rewording a message in the decoder means changing it here too.
  std::string reason;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class TgaRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(TgaRejectTest, FailsWithReason) {
  EXPECT_EQ(FailureReason("a.tga", GetParam().file), GetParam().reason);
}

// Some cases lean on a default: the grey and the index case with 24 bits get that depth from
// TgaHeaderFields. The truncated ones promise more than they hold: 100 map entries need 300 bytes
// and find 4, a 2 by 2 raw image needs 12 and finds 8, packet 0x80 supplies 1 pixel of 3, and
// packet 0x02 announces 9 bytes but has 4. In the huge run-length case, 64 bytes make 16 packets
// of 128 pixels, 2048 in all, far below the 16777216 declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, TgaRejectTest,
    ::testing::Values(
        RejectCase{"NoImage", Tga({.image_type = 0}, {1, 2, 3}), "tga: no image"},
        RejectCase{"Interleaved", Tga({.descriptor = 0x40}, {1, 2, 3}),
                   "tga: interleaving not supported"},
        RejectCase{"MappedWithoutColourMap", Tga({.image_type = 1, .pixel_bits = 8}, {0}),
                   "tga: missing colour map"},
        RejectCase{"ColourMapType2", Tga({.map_type = 2}, {1, 2, 3}), "tga: bad header"},
        RejectCase{"ImageType4", Tga({.image_type = 4}, {1, 2, 3}),
                   "tga: unsupported image type"},
        RejectCase{"EightBitTrueColour", Tga({.pixel_bits = 8}, {1}), "tga: unsupported depth"},
        RejectCase{"TwentyFourBitGrey", Tga({.image_type = 3}, {1, 2, 3}),
                   "tga: unsupported depth"},
        RejectCase{"TwentyFourBitIndices",
                   Tga({.map_type = 1, .image_type = 1, .map_length = 1, .map_bits = 24},
                       {1, 2, 3, 0, 0, 0}),
                   "tga: unsupported depth"},
        RejectCase{"EightBitMapEntries",
                   Tga({.map_type = 1, .image_type = 1, .map_length = 1, .map_bits = 8,
                        .pixel_bits = 8},
                       {1, 0}),
                   "tga: unsupported depth"},
        RejectCase{"ColourMapPastEnd",
                   Tga({.map_type = 1, .image_type = 1, .map_length = 100, .map_bits = 24,
                        .pixel_bits = 8},
                       {1, 2, 3, 0}),
                   "truncated"},
        RejectCase{"IdPastEnd", Tga({.id_length = 200}, {1, 2, 3}), "truncated"},
        RejectCase{"RawPixelsShort", Tga({.width = 2, .height = 2}, {1, 2, 3, 4, 5, 6, 7, 8}),
                   "truncated"},
        RejectCase{"RleEndsInsideImage", Tga({.image_type = 10, .width = 3}, {0x80, 1, 2, 3}),
                   "truncated"},
        RejectCase{"RleRawPacketShort", Tga({.image_type = 10, .width = 3}, {0x02, 1, 2, 3, 4}),
                   "truncated"},
        // 2^24 pixels, as many as any file may declare, over a few bytes:
        // refused before allocating.
        RejectCase{"HugeRleCanvas",
                   Tga({.image_type = 10, .width = 4096, .height = 4096}, ByteVec(64, 0xFF)),
                   "truncated"},
        RejectCase{"HugeRawCanvas", Tga({.width = 4096, .height = 4096}, ByteVec(64, 0)),
                   "truncated"},
        RejectCase{"ZeroWidth", Tga({.width = 0}, {1, 2, 3}), "empty image"},
        RejectCase{"ZeroHeight", Tga({.height = 0}, {1, 2, 3}), "empty image"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace qim

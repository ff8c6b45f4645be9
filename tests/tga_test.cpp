/*
 * Checks the TGA decoder in two ways: against reference images for files from a real writer, and
 * against pixels worked out by hand for files assembled byte by byte. Each case is a FormatCase
 * that pairs a source with either an expected image or an expected failure, and the parameterised
 * suites hand it to the shared checkers. Tga() builds a header and body, WithExtension() can add
 * the trailing area and footer, and Built() or Refuses() wraps the result as a case. Built files
 * start from a valid one-pixel header, so a case names just the fields it is about.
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

constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;

// ---- files written by pamtotga, read back by tgatoppm ----

FormatCase MatchesTgatoppm(const std::string& stem) {
  // The stem serves three times: as the case name and as the base name of both the .tga input and
  // the .ppm it must match, so the two fixtures have to be named alike.
  return Decodes(stem, FromFixture("tga/" + stem + ".tga"), Reference("tga/" + stem + ".ppm"));
}

// Empty, but it needs its own name: a TEST_P body runs on each value instantiated for its fixture,
// so sharing one class would send decoding cases through the refusal check as well.
class TgaToolFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TgaToolFiles, MatchReferenceReader) { ExpectDecodes(GetParam()); }

// pamtotga writes bottom-up files with an image ID; its 32-bit files have an
// alpha-bit count of 0 but real alpha in the fourth byte.
INSTANTIATE_TEST_SUITE_P(
    Variants, TgaToolFiles,
    ::testing::Values(MatchesTgatoppm("rle32_alpha"), MatchesTgatoppm("raw32_alpha"),
                      MatchesTgatoppm("rle24"), MatchesTgatoppm("raw24"),
                      MatchesTgatoppm("rle_mapped"), MatchesTgatoppm("raw_mapped"),
                      MatchesTgatoppm("rle_grey"), MatchesTgatoppm("raw_grey"),
                      Decodes("ContentAloneChoosesTga",
                              LoadedAs(FromFixture("tga/rle_mapped.tga"), "noextension"),
                              Reference("tga/rle_mapped.ppm"))),
    ParamName{});

// The header fixes how much must follow it, RLE packets included, and the
// optional footer comes last: a cut anywhere is short of the pixels.
TEST(Tga, EveryCutOfAToolFileIsTruncated) {
  for (const std::string stem : {"rle32_alpha", "raw32_alpha", "rle24", "raw24", "rle_mapped",
                                 "raw_mapped", "rle_grey", "raw_grey"}) {
    // These fixtures must end with their pixel data. With a footer behind it, a cut inside the
    // footer would leave the pixels whole and the expected failure would not come.
    const Data full = ReadFile(Fixture("tga/" + stem + ".tga"));
    // Starts at 0, the empty file, and stops one byte short of the full length, so cuts inside the
    // header, colour map and pixels are covered.
    for (std::size_t n = 0; n < full.size(); ++n) {
      const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_TRUE(FailsWith([&] { return DecodeImageData("a.tga", cut); }, kTruncated, "truncated"))
          << stem << " cut at " << n;
    }
  }
}

// ---- byte-built files, expected pixels worked out from their bytes ----

struct TgaHeaderFields {
  // The defaults describe a 1 x 1 uncompressed true-colour image of 24 bits, whose body is three
  // bytes. Designated initialisers must follow the order of declaration, so moving a field here
  // breaks the cases that set it.
  std::uint8_t id_length = 0, map_type = 0, image_type = 2;
  std::uint16_t map_first = 0, map_length = 0;
  std::uint8_t map_bits = 0;
  std::uint16_t width = 1, height = 1;
  // The descriptor's low four bits count the alpha bits, 0x10 means right to left, 0x20 means top
  // row first, and 0x40 asks for interleaving.
  std::uint8_t pixel_bits = 24, descriptor = 0;
};

// The header, then `body`: ID, colour map and pixel data as the case needs.
Data Tga(const TgaHeaderFields& f, const Data& body) {
  Data b;
  b.reserve(18 + body.size());
  // Fills the header with zeros, which leaves the image origin in bytes 8 to 11 at zero.
  b.resize(18);
  // TGA stores its numbers low byte first: 0x100 goes out as 00 01.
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
  // The body's length is not compared with what the header promises, since the truncation cases
  // depend on a mismatch.
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Appends a TGA 2.0 extension area of `size` bytes with the given attributes
// type, and the footer pointing at it.
Data WithExtension(Data file, std::uint8_t attributes, std::uint16_t size = 495) {
  // Taken before anything is appended, so it is the position where the extension area will start.
  const std::uint32_t offset = static_cast<std::uint32_t>(file.size());
  Data area(size, 0);
  area[0] = static_cast<std::uint8_t>(size);
  area[1] = static_cast<std::uint8_t>(size >> 8);
  // The attributes type is the last byte of a full 495-byte area. An area of 494 has no room for
  // it, and writing it would run past the vector.
  if (size > 494) area[494] = attributes;
  file.insert(file.end(), area.begin(), area.end());
  // The footer is 26 bytes: the extension offset low byte first, a zero developer offset, the
  // 17-character signature with its full stop, and a closing zero.
  for (int s = 0; s < 32; s += 8) file.push_back(static_cast<std::uint8_t>(offset >> s));
  file.insert(file.end(), {0, 0, 0, 0});
  const std::string sig = "TRUEVISION-XFILE.";
  file.insert(file.end(), sig.begin(), sig.end());
  file.push_back(0);
  return file;
}

class TgaBuilt : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TgaBuilt, DecodesAsWorkedOut) { ExpectDecodes(GetParam()); }

// The expected pixels go row by row from the top, whatever order the file stores them in.
FormatCase Built(std::string name, Data file, std::int32_t width, std::int32_t height,
                 std::vector<TPixel> expected) {
  return Decodes(std::move(name), FromBytes("a.tga", std::move(file)),
                 Pixels(width, height, std::move(expected)));
}

// Stored values A, B, C, D in that order, as B, G, R bytes.
const Data kFourValues = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr TPixel kA{1, 2, 3, 255}, kB{4, 5, 6, 255}, kC{7, 8, 9, 255}, kD{10, 11, 12, 255};
// A pixel with alpha 0 loses its colour too: 10, 20, 30, 0 is expected as four zeros. The same
// holds for a 16-bit value with its top bit clear, when the descriptor declares an alpha bit.
constexpr TPixel kClear{0, 0, 0, 0};
// What an index outside the colour map gives: opaque black, even where the map's own entries carry
// alpha.
constexpr TPixel kBlack{0, 0, 0, 255};

// 0x4210 holds 16 in each 5-bit field: (16 * 255 + 15) / 31 = 132.
const Data kFiveBitValues = {0x00, 0x7C, 0xE0, 0x83, 0x1F, 0x00, 0x10, 0xC2};

// Four B, G, R, A values; premultiplied, the third would exceed 255.
const Data kAlphaValues = {100, 50, 0, 128, 10, 20, 30, 0, 200, 0, 0, 128, 40, 40, 40, 255};
// Built from kAlphaValues during start-up, so it must stay below it. WithExtension() takes its
// file by value, which lets several cases extend this one.
const Data kAlphaFile =
    Tga({.width = 4, .pixel_bits = 32, .descriptor = 8}, kAlphaValues);

// In an RLE packet the top bit marks a run and the low seven bits hold the count less one: 0x83
// repeats one value 4 times, 0x01 precedes 2 raw values, and 0xFF is a run of 128, of which a
// two-pixel image keeps 2. Sixteen-bit indices are low byte first and count from map_first: 01 01
// is 0x101, the second entry of a map starting at 0x100, while 01 00 is index 1 and lies before
// it. In the four-value files bottom-up order puts C and D on top.
INSTANTIATE_TEST_SUITE_P(
    Cases, TgaBuilt,
    ::testing::Values(
        Built("BottomLeftOrigin", Tga({.width = 2, .height = 2}, kFourValues), 2, 2,
              {kC, kD, kA, kB}),
        Built("TopLeftOrigin",
              Tga({.width = 2, .height = 2, .descriptor = 0x20}, kFourValues), 2, 2,
              {kA, kB, kC, kD}),
        Built("BottomRightOrigin",
              Tga({.width = 2, .height = 2, .descriptor = 0x10}, kFourValues), 2, 2,
              {kD, kC, kB, kA}),
        Built("TopRightOrigin",
              Tga({.width = 2, .height = 2, .descriptor = 0x30}, kFourValues), 2, 2,
              {kB, kA, kD, kC}),
        Built("SixteenBitWithoutAlphaBitsIsOpaque",
              Tga({.width = 4, .pixel_bits = 16}, kFiveBitValues), 4, 1,
              {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {132, 132, 132, 255}}),
        Built("SixteenBitTopBitIsAlpha",
              Tga({.width = 4, .pixel_bits = 16, .descriptor = 1}, kFiveBitValues), 4, 1,
              {kClear, {0, 255, 0, 255}, kClear, {132, 132, 132, 255}}),
        Built("FifteenBit", Tga({.width = 4, .pixel_bits = 15}, kFiveBitValues), 4, 1,
              {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {132, 132, 132, 255}}),
        Built("GreyWithAlpha",
              Tga({.image_type = 3, .width = 3, .pixel_bits = 16},
                  {10, 255, 200, 0, 77, 128}),
              3, 1, {{10, 10, 10, 255}, kClear, {77, 77, 77, 128}}),
        // Entries for indices 2 and 3; indices 1 and 4 lie outside the map.
        Built("MapStartsAtFirstIndex",
              Tga({.map_type = 1, .image_type = 1, .map_first = 2, .map_length = 2,
                   .map_bits = 24, .width = 4, .pixel_bits = 8},
                  {1, 2, 3, 4, 5, 6, /* pixels */ 2, 3, 1, 4}),
              4, 1, {kA, kB, kBlack, kBlack}),
        Built("SixteenBitIndicesAndAlphaEntries",
              Tga({.map_type = 1, .image_type = 1, .map_first = 0x100, .map_length = 2,
                   .map_bits = 32, .width = 4, .pixel_bits = 16},
                  {10, 20, 30, 255, 40, 50, 60, 128,
                   /* pixels */ 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x01}),
              4, 1, {{40, 50, 60, 128}, {10, 20, 30, 255}, kBlack, kBlack}),
        Built("SixteenBitEntriesWithAlphaBit",
              Tga({.map_type = 1, .image_type = 1, .map_length = 2, .map_bits = 16,
                   .width = 3, .pixel_bits = 8, .descriptor = 1},
                  {0x00, 0x7C, 0xE0, 0x83, /* pixels */ 0, 1, 1}),
              3, 1, {kClear, {0, 255, 0, 255}, {0, 255, 0, 255}}),
        Built("TrueColourSkipsIdAndColourMap",
              Tga({.id_length = 3, .map_type = 1, .map_length = 2, .map_bits = 24},
                  {'a', 'b', 'c', 9, 9, 9, 9, 9, 9, /* pixel */ 1, 2, 3}),
              1, 1, {kA}),
        // A run of 4 fills the first row and starts the second; 2 raw values follow.
        Built("RlePacketsCrossRows",
              Tga({.image_type = 10, .width = 3, .height = 2, .descriptor = 0x20},
                  {0x83, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9}),
              3, 2, {kA, kA, kA, kA, kB, kC}),
        Built("RlePacketPastImageIsDropped",
              Tga({.image_type = 10, .width = 2}, {0xFF, 1, 2, 3}), 2, 1, {kA, kA}),
        Built("RleGreyAndRawPacket",
              Tga({.image_type = 11, .width = 3, .pixel_bits = 8}, {0x81, 7, 0x00, 9}), 3,
              1, {{7, 7, 7, 255}, {7, 7, 7, 255}, {9, 9, 9, 255}}),
        Built("AllAlphaZeroMeansOpaque",
              Tga({.width = 2, .pixel_bits = 32}, {1, 2, 3, 0, 4, 5, 6, 0}), 2, 1,
              {kA, kB}),
        Built("NoFooterKeepsAlpha", kAlphaFile, 4, 1,
              {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}}),
        Built("ExtensionSaysNoAlpha", WithExtension(kAlphaFile, 0), 4, 1,
              {{100, 50, 0, 255}, {10, 20, 30, 255}, {200, 0, 0, 255}, {40, 40, 40, 255}}),
        Built("ExtensionSaysAlpha", WithExtension(kAlphaFile, 3), 4, 1,
              {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}}),
        // (100 * 255 + 64) / 128 = 199, (50 * 255 + 64) / 128 = 100, 398 -> 255.
        Built("ExtensionSaysPremultiplied", WithExtension(kAlphaFile, 4), 4, 1,
              {{199, 100, 0, 128}, kClear, {255, 0, 0, 128}, {40, 40, 40, 255}}),
        Built("ShortExtensionAreaIsIgnored", WithExtension(kAlphaFile, 0, 494), 4, 1,
              {{100, 50, 0, 128}, kClear, {200, 0, 0, 128}, {40, 40, 40, 255}})),
    ParamName{});

class TgaRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TgaRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

// Takes both the kind and the reason, because several different faults share one kind.
FormatCase Refuses(std::string name, Data file, FailureKind kind, std::string reason) {
  return Refused(std::move(name), FromBytes("a.tga", std::move(file)), kind, std::move(reason));
}

// The short files are short by plain counts. RawPixelsShort needs 2 x 2 x 3 = 12 bytes and has 8.
// ColourMapPastEnd declares 100 x 3 = 300 bytes with 4 left. In RleEndsInsideImage, 0x80 is a run
// of one, so two of three pixels are missing, and in RleRawPacketShort, 0x02 promises 9 bytes
// where 4 follow. The 64 bytes of HugeRleCanvas make 16 runs of 128, or 2048 pixels. The
// zero-sized images do have pixel bytes, yet must fail as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, TgaRefusals,
    ::testing::Values(
        Refuses("NoImage", Tga({.image_type = 0}, {1, 2, 3}), kUnsupported, "tga: no image"),
        Refuses("Interleaved", Tga({.descriptor = 0x40}, {1, 2, 3}),
                kUnsupported, "tga: interleaving not supported"),
        Refuses("MappedWithoutColourMap", Tga({.image_type = 1, .pixel_bits = 8}, {0}),
                kCorrupt, "tga: missing colour map"),
        Refuses("ColourMapType2", Tga({.map_type = 2}, {1, 2, 3}), kCorrupt, "tga: bad header"),
        Refuses("ImageType4", Tga({.image_type = 4}, {1, 2, 3}),
                kUnsupported, "tga: unsupported image type"),
        Refuses("EightBitTrueColour", Tga({.pixel_bits = 8}, {1}), kUnsupported,
                "tga: unsupported depth"),
        Refuses("TwentyFourBitGrey", Tga({.image_type = 3}, {1, 2, 3}),
                kUnsupported, "tga: unsupported depth"),
        Refuses("TwentyFourBitIndices",
                Tga({.map_type = 1, .image_type = 1, .map_length = 1, .map_bits = 24},
                    {1, 2, 3, 0, 0, 0}),
                kUnsupported, "tga: unsupported depth"),
        Refuses("EightBitMapEntries",
                Tga({.map_type = 1, .image_type = 1, .map_length = 1, .map_bits = 8,
                     .pixel_bits = 8},
                    {1, 0}),
                kUnsupported, "tga: unsupported depth"),
        Refuses("ColourMapPastEnd",
                Tga({.map_type = 1, .image_type = 1, .map_length = 100, .map_bits = 24,
                     .pixel_bits = 8},
                    {1, 2, 3, 0}),
                kTruncated, "truncated"),
        Refuses("IdPastEnd", Tga({.id_length = 200}, {1, 2, 3}), kTruncated, "truncated"),
        Refuses("RawPixelsShort", Tga({.width = 2, .height = 2}, {1, 2, 3, 4, 5, 6, 7, 8}),
                kTruncated, "truncated"),
        Refuses("RleEndsInsideImage", Tga({.image_type = 10, .width = 3}, {0x80, 1, 2, 3}),
                kTruncated, "truncated"),
        Refuses("RleRawPacketShort", Tga({.image_type = 10, .width = 3}, {0x02, 1, 2, 3, 4}),
                kTruncated, "truncated"),
        // 2^24 pixels, as many as any file may declare, over a few bytes:
        // refused before allocating.
        Refuses("HugeRleCanvas",
                Tga({.image_type = 10, .width = 4096, .height = 4096}, Data(64, 0xFF)),
                kTruncated, "truncated"),
        Refuses("HugeRawCanvas", Tga({.width = 4096, .height = 4096}, Data(64, 0)),
                kTruncated, "truncated"),
        // The ID, the colour map that true-colour pixels skip and the
        // extension area pay for none of 4096 x 6000 pixels; either 32 KB
        // would, and then the RLE packets would be short.
        Refuses("IdMapAndExtensionPayForNoPixels", [] {
          // 255 bytes of ID, 32768 of colour map and one 4-byte packet. The canvas has 24,576,000
          // pixels, above the 2^24 of the huge cases.
          Data body(255 + 8192 * 4 + 4, 'p');
          const std::size_t packet = body.size() - 4;
          body[packet] = 0xFF;  // 128 x (1, 2, 3)
          body[packet + 1] = 1;
          body[packet + 2] = 2;
          body[packet + 3] = 3;
          return WithExtension(Tga({.id_length = 255, .map_type = 1, .image_type = 10,
                                    .map_length = 8192, .map_bits = 32, .width = 4096,
                                    .height = 6000},
                                   body),
                               3, 32768);
        }(), FailureKind::TooLarge, "too large"),
        Refuses("ZeroWidth", Tga({.width = 0}, {1, 2, 3}), kCorrupt, "empty image"),
        Refuses("ZeroHeight", Tga({.height = 0}, {1, 2, 3}), kCorrupt, "empty image")),
    ParamName{});

}  // namespace
}  // namespace qim

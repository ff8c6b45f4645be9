#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;

// --- bmpsuite -------------------------------------------------------------

Input SuiteFile(const std::string& relative) {
  return FromFixture((SharedTestData() / "bmpsuite" / relative).string());
}

// Most of the suite is 127 x 64; the references are R, G, B, A bytes from an
// independent reader, gzipped.
Image SuiteReference(const std::string& stem, int tolerance) {
  // A new file of another size needs its own line below. The comma joins both assignments into one
  // statement, so each if covers the height as well as the width.
  std::int32_t width = 127, height = 64;
  if (stem == "pal8nonsquare-e") height = 32;
  if (stem == "pal8w124") width = 124, height = 61;
  if (stem == "pal8w125") width = 125, height = 62;
  if (stem == "pal8w126") width = 126, height = 63;
  return Reference("bmp/suite/" + stem + ".rgba.gz", width, height, tolerance);
}

// The file path doubles as the case name. The reference is named separately because many files
// store one picture in different ways: g/pal8rle.bmp and g/pal8topdown.bmp are both held to pal8.
FormatCase Match(const std::string& file, const std::string& reference, int tolerance = 0) {
  return Decodes(file, SuiteFile(file), SuiteReference(reference, tolerance));
}

// Loads, but no reference reader agrees on the pixels.
FormatCase Loads(const std::string& file) {
  return Decodes(file, SuiteFile(file), SizeOnly(127, 64));
}

// Both the kind and the message belong to the expectation, so rewording a message in the decoder
// means editing the cases here too.
FormatCase Refuses(const std::string& file, FailureKind kind, const char* reason) {
  return Refused(file, SuiteFile(file), kind, reason);
}

class BmpSuite : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BmpSuite, DecodesAsExpected) { ExpectOutcome(GetParam()); }

// Wide fields (10 to 12 bits) whose reference rounds differently from (v*255 + m div 2) div m.
constexpr int kRounding = 2;

// Well-formed files, where the way of storing must not show in the pixels. Eight-bit files that
// are run-length coded, top-down or carry OS/2, V4 or V5 headers share the pal8 reference, and the
// 32-bit files share rgb24 with the 24-bit ones.
INSTANTIATE_TEST_SUITE_P(
    Good, BmpSuite,
    ::testing::Values(Match("g/pal1.bmp", "pal1"), Match("g/pal1bg.bmp", "pal1bg"),
                      Match("g/pal1wb.bmp", "pal1"), Match("g/pal4.bmp", "pal4"),
                      Match("g/pal4gs.bmp", "pal4gs"), Match("g/pal4rle.bmp", "pal4"),
                      Match("g/pal8-0.bmp", "pal8"), Match("g/pal8.bmp", "pal8"),
                      Match("g/pal8gs.bmp", "pal8gs"),
                      Match("g/pal8nonsquare.bmp", "pal8nonsquare-e"),  // resolution ignored
                      Match("g/pal8os2.bmp", "pal8"), Match("g/pal8rle.bmp", "pal8"),
                      Match("g/pal8topdown.bmp", "pal8"), Match("g/pal8v4.bmp", "pal8"),
                      Match("g/pal8v5.bmp", "pal8"), Match("g/pal8w124.bmp", "pal8w124"),
                      Match("g/pal8w125.bmp", "pal8w125"), Match("g/pal8w126.bmp", "pal8w126"),
                      Match("g/rgb16-565.bmp", "rgb16-565"),
                      Match("g/rgb16-565pal.bmp", "rgb16-565"), Match("g/rgb16.bmp", "rgb16"),
                      Match("g/rgb16bfdef.bmp", "rgb16"), Match("g/rgb24.bmp", "rgb24"),
                      Match("g/rgb24pal.bmp", "rgb24"), Match("g/rgb32.bmp", "rgb24"),
                      Match("g/rgb32bf.bmp", "rgb24"), Match("g/rgb32bfdef.bmp", "rgb24")),
    ParamName{});

// Files that stretch the format. The refusals show the order of the checks: rgb24jpeg.bmp and
// rgb24png.bmp use a compression the decoder does not take, yet come out Corrupt for their bit
// count, so the bit count is judged before the compression. rgb24rle24.bmp passes that step and
// comes out Unsupported.
INSTANTIATE_TEST_SUITE_P(
    Questionable, BmpSuite,
    ::testing::Values(
        Refuses("q/pal1huffmsb.bmp", FailureKind::Unsupported, "bmp: unsupported compression"),
        Match("q/pal1p1.bmp", "pal1p1"), Match("q/pal2.bmp", "pal2"),
        Match("q/pal2color.bmp", "pal2color"), Match("q/pal4rlecut.bmp", "pal4rlecut"),
        Match("q/pal4rletrns.bmp", "pal4rletrns"), Match("q/pal8offs.bmp", "pal8"),
        Match("q/pal8os2-hs.bmp", "pal8"), Match("q/pal8os2-sz.bmp", "pal8"),
        Match("q/pal8os2sp.bmp", "pal8"), Match("q/pal8os2v2-16.bmp", "pal8"),
        Match("q/pal8os2v2-40sz.bmp", "pal8"), Match("q/pal8os2v2-sz.bmp", "pal8"),
        Match("q/pal8os2v2.bmp", "pal8"), Match("q/pal8oversizepal.bmp", "pal8"),
        Match("q/pal8rlecut.bmp", "pal8rlecut"), Match("q/pal8rletrns.bmp", "pal8rletrns"),
        Match("q/rgb16-231.bmp", "rgb16-231"), Match("q/rgb16-3103.bmp", "rgb16-3103"),
        Match("q/rgb16faketrns.bmp", "rgb16faketrns"),
        Refuses("q/rgb24jpeg.bmp", FailureKind::Corrupt, "bmp: bad bit count"),
        Match("q/rgb24largepal.bmp", "rgb24"), Match("q/rgb24lprof.bmp", "rgb24"),
        Refuses("q/rgb24png.bmp", FailureKind::Corrupt, "bmp: bad bit count"),
        Match("q/rgb24prof.bmp", "rgb24"),
        Loads("q/rgb24prof2.bmp"),  // matches rgb24 only with its ICC profile applied
        Refuses("q/rgb24rle24.bmp", FailureKind::Unsupported, "bmp: unsupported compression"),
        Match("q/rgb32-111110.bmp", "rgb24", kRounding),
        Match("q/rgb32-7187.bmp", "rgb32-7187", kRounding), Match("q/rgb32-xbgr.bmp", "rgb24"),
        Match("q/rgb32fakealpha.bmp", "fakealpha"), Match("q/rgb32h52.bmp", "rgb24"),
        Match("q/rgba16-1924.bmp", "rgba16-1924"), Match("q/rgba16-4444.bmp", "rgba16-4444"),
        Match("q/rgba16-5551.bmp", "rgba16-5551"), Match("q/rgba32-1.bmp", "rgba32"),
        Match("q/rgba32-1010102.bmp", "rgba32-1010102"), Match("q/rgba32-2.bmp", "rgba32"),
        Match("q/rgba32-61754.bmp", "rgba32-61754", kRounding),
        Match("q/rgba32-81284.bmp", "rgba32-81284", kRounding), Match("q/rgba32abf.bmp", "rgba32"),
        Match("q/rgba32h56.bmp", "rgba32"),
        Refuses("q/rgba64.bmp", FailureKind::Corrupt, "bmp: bad bit count")),
    ParamName{});

INSTANTIATE_TEST_SUITE_P(
    Bad, BmpSuite,
    ::testing::Values(
        Refuses("b/badbitcount.bmp", FailureKind::Corrupt, "bmp: bad bit count"),
        Match("b/badbitssize.bmp", "pal1"), Match("b/baddens1.bmp", "pal1"),
        Match("b/baddens2.bmp", "pal1"), Match("b/badfilesize.bmp", "pal1"),
        Refuses("b/badheadersize.bmp", FailureKind::Corrupt, "dib: bad header size"),
        Match("b/badpalettesize.bmp", "pal8"),
        Refuses("b/badplanes.bmp", FailureKind::Corrupt, "bmp: bad planes"),
        // Their runs past the right edge are clipped; a later move past it refuses.
        Refuses("b/badrle.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badrle4.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badrle4bis.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badrle4ter.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badrlebis.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badrleter.bmp", FailureKind::Corrupt, "bmp: rle move outside image"),
        Refuses("b/badwidth.bmp", FailureKind::Corrupt, "bmp: bad width"),
        Loads("b/pal8badindex.bmp"),
        Refuses("b/reallybig.bmp", FailureKind::Truncated, "truncated"),
        Match("b/rgb16-880.bmp", "rgb16-880"),
        Refuses("b/rletopdown.bmp", FailureKind::Corrupt, "bmp: top-down rle"),
        Refuses("b/shortfile.bmp", FailureKind::Truncated, "truncated")),
    ParamName{});

// --- other projects' test files ---------------------------------------------

Input PeerFile(const std::string& name) {
  return FromFixture((SharedTestData() / "peer" / name).string());
}

// Runs that pass the end of their row: ImageMagick's own test image, written
// at the padded width, and a 128 x 128 file whose runs of 255 start at its
// last column. The references are ImageMagick's pixels, which a plain clipping
// decode of the bytes reproduces.
TEST(BmpPeerFiles, RunsPastTheRowEndAreClipped) {
  ExpectDecodes(Decodes("imagemagick", PeerFile("bmp-rle8-runs-past-row-end-imagemagick.bmp"),
                        Reference("bmp/peer/rle8_runs_past_row_end.rgba.gz", 70, 46)));
  ExpectDecodes(Decodes("row_overflow", PeerFile("bmp-rle8-row-overflow.bmp"),
                        Reference("bmp/peer/rle8_row_overflow.rgba.gz", 128, 128)));
}

// The suite's pal8.bmp with its data offset pointing at its palette's start,
// or inside the first entry, reads as pal8 itself: the pixels follow the 252
// entries the header declares. Where the header declares more than a palette
// holds (257 here), nobody knows where they start. The peer file is the first
// of these with the top row's padding byte cut, so it is as short as any
// other cut file.
TEST(BmpPeerFiles, DataOffsetInsideThePaletteReadsPixelsAfterIt) {
  const std::string pal8 = (SharedTestData() / "bmpsuite" / "g" / "pal8.bmp").string();
  for (const std::uint8_t offset : {std::uint8_t{54}, std::uint8_t{57}})
    ExpectDecodes(Decodes("offset_" + std::to_string(offset),
                          FromFixture(pal8, {{10, {offset, 0, 0, 0}}}),
                          SuiteReference("pal8", 0)));
  ExpectRefused(Refused("count_past_256", FromFixture(pal8, {{10, {54, 0}}, {46, {1, 1}}}),
                        FailureKind::Corrupt, "bmp: bad data offset"));
  ExpectRefused(Refused("peer", PeerFile("bmp-data-offset-at-palette-start.bmp"),
                        FailureKind::Truncated, "truncated"));
}

// --- files made by other writers ---------------------------------------------

class BmpToolFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BmpToolFiles, MatchReferenceReader) { ExpectDecodes(GetParam()); }

// One stem finds both the .bmp and its reference. These references are not gzipped as in the
// suite, and the size has to be given because raw pixels carry none.
FormatCase ToolFile(const std::string& stem, std::int32_t width, std::int32_t height) {
  return Decodes(stem, FromFixture("bmp/" + stem + ".bmp"),
                 Reference("bmp/" + stem + ".rgba", width, height));
}

// R, G, B, A bytes from an independent reader; see fixtures/bmp/README.md.
INSTANTIATE_TEST_SUITE_P(Fixtures, BmpToolFiles,
                         ::testing::Values(ToolFile("alpha_v5", 5, 3), ToolFile("palette", 6, 4),
                                           ToolFile("os2", 6, 4), ToolFile("rle8", 16, 8)),
                         ParamName{});

// Every cut inside the header, palette or rows fails; an RLE stream whose rows
// were all closed by an end of line needs no end-of-bitmap code.
// Every cut inside the header, palette or rows fails; an RLE stream whose rows
// were all closed by an end of line needs no end-of-bitmap code. A cut that
// keeps the whole header but ends before the data offset is caught there.
TEST(BmpTruncation, EveryCutCopyFailsUnlessOnlyTheEndCodeIsMissing) {
  for (const char* name : {"alpha_v5.bmp", "os2.bmp", "palette.bmp", "rle8.bmp"}) {
    const auto file = ReadFile(Fixture(std::string("bmp/") + name));
    const bool rle = std::string(name) == "rle8.bmp";
    // The file header takes 14 bytes, and byte 14 begins the DIB header's own length; one byte is
    // enough while that length is under 256. A 40-byte header thus ends at 54.
    const std::size_t headers_end = 14 + file[14];  // none of these has masks after the header
    const std::size_t data_offset = std::size_t{file[10]} | (std::size_t{file[11]} << 8);
    for (std::size_t n = 0; n < file.size(); ++n) {
      const Bytes cut(file.data(), n);
      // With headers ending at 54 and a data offset of 66, a cut to anything from 54 to 65 bytes
      // has a whole header but an offset past its end. A cut to 53 or to 66 runs out while being
      // read.
      const char* reason =
          n >= headers_end && n < data_offset ? "bmp: bad data offset" : "truncated";
      // Two bytes less removes exactly the end-of-bitmap code 0 1 and still decodes. One byte less
      // leaves a lone 0, half a code, which has to fail as truncated.
      if (rle && n == file.size() - 2)
        EXPECT_NO_THROW((void)DecodeImageData(name, cut)) << name << " cut to " << n;
      else
        EXPECT_TRUE(
            FailsWith([&] { (void)DecodeImageData(name, cut); }, FailureKind::Truncated, reason))
            << name << " cut to " << n;
    }
  }
}

// --- byte-built files ------------------------------------------------------

void Put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  // Lowest byte first, as BMP stores its numbers: 0x0203 is written as 03 02. The casts drop
  // anything above bit 15.
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A BMP with a 40-byte INFO header, `extra` (masks, palette) right after it and
// the pixel data right after `extra`.
std::vector<std::uint8_t> InfoBmp(std::int32_t width, std::int32_t height, std::uint16_t bits,
                                  std::uint32_t compression, const std::vector<std::uint8_t>& extra,
                                  const std::vector<std::uint8_t>& pixels,
                                  std::uint32_t colours_used = 0) {
  std::vector<std::uint8_t> v{'B', 'M'};
  // Offset and file size follow from the parts: a 1 x 1 image of 24 bits has offset 54 and, with
  // its 4 pixel bytes, a file size of 58.
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(extra.size());
  Put32(v, offset + static_cast<std::uint32_t>(pixels.size()));
  Put32(v, 0);
  Put32(v, offset);
  Put32(v, 40);
  Put32(v, static_cast<std::uint32_t>(width));
  // A negative height keeps its two's complement bits, so -1 is stored as FF FF FF FF and marks
  // rows running from the top down.
  Put32(v, static_cast<std::uint32_t>(height));
  Put16(v, 1);
  Put16(v, bits);
  Put32(v, compression);
  for (int i = 0; i < 3; ++i) Put32(v, 0);  // image size, resolution
  // Zero means a full palette of 2 to the bit count. The 8-bit cases with kPal3 pass 3, since
  // otherwise 256 entries of 4 bytes would be expected and its 12 bytes would not do.
  Put32(v, colours_used);
  Put32(v, 0);
  v.insert(v.end(), extra.begin(), extra.end());
  // Pixels go in as given, so the caller pads each row to a multiple of 4 bytes; one 24-bit pixel
  // needs a fourth byte after its 3.
  v.insert(v.end(), pixels.begin(), pixels.end());
  return v;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> v;
  for (std::uint32_t w : words) Put32(v, w);
  return v;
}

// The vector is taken by value, so the caller's file stays as it was and can be patched again.
// Bytes are overwritten, never inserted, which keeps later offsets valid, and at() throws if a
// patch runs past the end.
std::vector<std::uint8_t> With(std::vector<std::uint8_t> v, std::size_t at,
                               std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) v.at(at++) = b;
  return v;
}

// Palette entries B, G, R, unused.
const std::vector<std::uint8_t> kPal3 = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
// The three kPal3 entries as decoded: the unused fourth byte is not taken as alpha, so palette
// colours come out opaque.
constexpr TPixel P0{10, 20, 30, 255}, P1{40, 50, 60, 255}, P2{70, 80, 90, 255};
// Expected where a run-length stream never wrote, and for pixels whose alpha counts and is 0;
// their colour is dropped.
constexpr TPixel kClear{0, 0, 0, 0};
constexpr TPixel kBlack{0, 0, 0, 255};

// The expected pixels start with the top row, while a file with a positive height starts with the
// bottom one, so the two read in opposite order.
FormatCase Built(const std::string& name, std::vector<std::uint8_t> file, std::int32_t width,
                 std::int32_t height, std::vector<TPixel> expected) {
  return Decodes(name, FromBytes("x.bmp", std::move(file)),
                 Pixels(width, height, std::move(expected)));
}

FormatCase Fails(const std::string& name, std::vector<std::uint8_t> file, FailureKind kind,
                 const char* reason) {
  return Refused(name, FromBytes("x.bmp", std::move(file)), kind, reason);
}

class BmpBuilt : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BmpBuilt, DecodesOrFails) { ExpectOutcome(GetParam()); }

// Expected pixels worked out by hand from the bytes.
std::vector<FormatCase> RleCases() {
  return {
      // Bottom line: run of 2 then end of line; top line: literal 1 0 1 with its pad byte.
      Built("rle8_run_literal", InfoBmp(3, 2, 8, 1, kPal3, {2, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1}, 3),
            3, 2, {P1, P0, P1, P0, P0, kClear}),
      // A move up one row and right one column, then a run of alternating nibbles.
      Built("rle4_move_then_run", InfoBmp(4, 2, 4, 2, kPal3, {0, 2, 1, 1, 3, 0x12, 0, 1}, 3), 4, 2,
            {kClear, P1, P2, P1, kClear, kClear, kClear, kClear}),
      // Five nibbles fill three bytes, padded to four; index 5 lies past the palette.
      Built("rle4_odd_literal", InfoBmp(5, 1, 4, 2, kPal3, {0, 5, 0x01, 0x25, 0x20, 0, 0, 1}, 3), 5,
            1, {P0, P1, P2, kBlack, P2}),
      Built("rle8_early_end_leaves_rest_clear", InfoBmp(2, 2, 8, 1, kPal3, {1, 2, 0, 1}, 3), 2, 2,
            {kClear, kClear, P2, kClear}),
      Built("rle8_all_rows_closed_without_end", InfoBmp(2, 1, 8, 1, kPal3, {2, 1, 0, 0}, 3), 2, 1,
            {P1, P1}),
      Fails("rle8_ends_before_last_row", InfoBmp(2, 2, 8, 1, kPal3, {2, 1, 0, 0}, 3),
            FailureKind::Truncated, "truncated"),
      // On the bottom row a run of 3 keeps 2 pixels and the run behind it none;
      // neither wraps, so the top row holds only its own run.
      Built("rle8_runs_clipped_at_right_edge",
            InfoBmp(2, 2, 8, 1, kPal3, {3, 1, 1, 2, 0, 0, 1, 0, 0, 1}, 3), 2, 2,
            {P0, kClear, P1, P1}),
      // Nibbles 0 1 2 2 1 on a 3-wide row: three shown, and the literal's
      // three bytes and pad byte all read before the end code.
      Built("rle4_literal_clipped_at_right_edge",
            InfoBmp(3, 1, 4, 2, kPal3, {0, 5, 0x01, 0x22, 0x10, 0, 0, 1}, 3), 3, 1,
            {P0, P1, P2}),
      Fails("rle8_move_past_last_row", InfoBmp(2, 2, 8, 1, kPal3, {0, 2, 0, 2, 0, 1}, 3),
            FailureKind::Corrupt, "bmp: rle move outside image"),
      Fails("rle8_move_past_right_edge", InfoBmp(2, 2, 8, 1, kPal3, {0, 2, 3, 0, 0, 1}, 3),
            FailureKind::Corrupt, "bmp: rle move outside image"),
      Fails("rle8_run_after_last_row", InfoBmp(2, 1, 8, 1, kPal3, {2, 1, 0, 0, 1, 1, 0, 1}, 3),
            FailureKind::Corrupt, "bmp: rle run outside image"),
      Fails("rle8_literal_after_last_row",
            InfoBmp(2, 1, 8, 1, kPal3, {2, 1, 0, 0, 0, 3, 1, 1, 1, 0, 0, 1}, 3),
            FailureKind::Corrupt, "bmp: rle literal outside image"),
      Fails("rle8_literal_cut_short", InfoBmp(4, 1, 8, 1, kPal3, {0, 4, 1, 1}, 3),
            FailureKind::Truncated, "truncated"),
      Fails("rle8_needs_8_bits", InfoBmp(2, 1, 4, 1, kPal3, {2, 1, 0, 1}, 3), FailureKind::Corrupt,
            "bmp: bad rle depth"),
      Fails("rle4_needs_4_bits", InfoBmp(2, 1, 8, 2, kPal3, {2, 1, 0, 1}, 3), FailureKind::Corrupt,
            "bmp: bad rle depth"),
      Fails("rle_top_down", InfoBmp(2, -1, 8, 1, kPal3, {2, 1, 0, 1}, 3), FailureKind::Corrupt,
            "bmp: top-down rle"),
  };
}

// Cases without run-length coding. Alpha is judged over the whole image: if its alpha fields are
// all 0 the file is opaque, but one non-zero alpha makes the zeros count. So 0x30 0x20 0x10 0x00
// alone stays visible, while 4 5 6 0 beside a pixel with alpha 0x80 turns clear. In
// rgb16_bit15_is_alpha, 0x801F is blue 31 with bit 15 set, while 0x7C00 lacks the bit and gives
// kClear.
std::vector<FormatCase> PixelCases() {
  return {
      // 5-5-5 with bit 15 as alpha: blue with bit 15 set, red without it.
      Built("rgb16_bit15_is_alpha", InfoBmp(2, 1, 16, 0, {}, {0x1F, 0x80, 0x00, 0x7C}), 2, 1,
            {{255, 0, 0, 255}, kClear}),
      // 3-bit fields: (5*255 + 3) div 7 = 182, (2*255 + 3) div 7 = 73, 7 -> 255.
      Built("bitfields_3bit_scaling",
            InfoBmp(1, 1, 16, 3, Words({0x0007, 0x0038, 0x01C0}), {0xD5, 0x01, 0, 0}), 1, 1,
            {{255, 73, 182, 255}}),
      // Green mask 0 gives 0; no alpha mask means opaque whatever the top byte holds.
      Built("bitfields_zero_masks",
            InfoBmp(1, 1, 32, 3, Words({0xFF0000, 0, 0xFF}), {0x56, 0x34, 0x12, 0x00}), 1, 1,
            {{0x56, 0, 0x12, 255}}),
      // An alpha mask that selects only zeros: the file is opaque.
      Built("alphabitfields_all_zero_alpha",
            InfoBmp(1, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
                    {0x30, 0x20, 0x10, 0x00}),
            1, 1, {{0x30, 0x20, 0x10, 255}}),
      Built("alphabitfields_alpha",
            InfoBmp(2, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
                    {1, 2, 3, 0x80, 4, 5, 6, 0}),
            2, 1, {{1, 2, 3, 0x80}, kClear}),
      // 1 bit, 9 pixels: the ninth sits in the top bit of the second byte.
      Built("pal1_nine_wide",
            InfoBmp(9, 1, 1, 0, {10, 20, 30, 0, 40, 50, 60, 0}, {0xA0, 0x80, 0, 0}), 9, 1,
            {P1, P0, P1, P0, P0, P0, P0, P0, P1}),
      Built("pal8_index_past_palette", InfoBmp(2, 1, 8, 0, kPal3, {2, 200, 0, 0}, 3), 2, 1,
            {P2, kBlack}),
      // A data offset of 0 puts the rows right after the palette.
      Built("zero_offset", With(InfoBmp(1, 1, 8, 0, kPal3, {1, 0, 0, 0}, 3), 10, {0, 0, 0, 0}), 1,
            1, {P1}),
  };
}

// Height INT32_MIN is refused because its positive counterpart does not fit in 32 bits.
// rows_short_by_one_byte needs two rows of 4 bytes and gets 7 bytes.
std::vector<FormatCase> RejectCases() {
  // A valid 58-byte file to patch. Its headers end at 54, so a data offset of 53 lies inside them
  // and is Corrupt, while 59 lies past the end and is Truncated, with the same message.
  const auto rgb24 = InfoBmp(1, 1, 24, 0, {}, {1, 2, 3, 0});
  return {
      Fails("signature", With(rgb24, 0, {'B', 'A'}), FailureKind::Corrupt, "bmp: bad signature"),
      Fails("width_0", InfoBmp(0, 1, 24, 0, {}, {1, 2, 3, 0}), FailureKind::Corrupt,
            "bmp: bad width"),
      Fails("height_0", InfoBmp(1, 0, 24, 0, {}, {1, 2, 3, 0}), FailureKind::Corrupt,
            "bmp: bad height"),
      Fails("height_int32_min", InfoBmp(1, INT32_MIN, 24, 0, {}, {1, 2, 3, 0}),
            FailureKind::Corrupt, "bmp: bad height"),
      Fails("bit_count_0", InfoBmp(1, 1, 0, 0, {}, {1, 2, 3, 0}), FailureKind::Corrupt,
            "bmp: bad bit count"),
      Fails("bit_count_64", InfoBmp(1, 1, 64, 0, {}, std::vector<std::uint8_t>(8)),
            FailureKind::Corrupt, "bmp: bad bit count"),
      Fails("compression_7", InfoBmp(1, 1, 24, 7, {}, {1, 2, 3, 0}), FailureKind::Unsupported,
            "bmp: unsupported compression"),
      Fails("bitfields_24_bits",
            InfoBmp(1, 1, 24, 3, Words({0xFF0000, 0xFF00, 0xFF}), {1, 2, 3, 0}),
            FailureKind::Corrupt, "bmp: bad bitfields depth"),
      Fails("mask_with_gap", InfoBmp(1, 1, 32, 3, Words({0xFF00FF, 0xFF00, 0xFF}), {1, 2, 3, 0}),
            FailureKind::Corrupt, "dib: mask bits not contiguous"),
      Fails("alpha_mask_with_gap",
            InfoBmp(1, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0x0F0F0000}), {1, 2, 3, 0}),
            FailureKind::Corrupt, "dib: mask bits not contiguous"),
      Fails("header_size_13", With(rgb24, 14, {13}), FailureKind::Corrupt, "dib: bad header size"),
      Fails("header_size_200", With(rgb24, 14, {200}), FailureKind::Corrupt,
            "dib: bad header size"),
      Fails("offset_inside_headers", With(rgb24, 10, {53}), FailureKind::Corrupt,
            "bmp: bad data offset"),
      Fails("offset_past_end", With(rgb24, 10, {59}), FailureKind::Truncated,
            "bmp: bad data offset"),
      Fails("rows_short_by_one_byte", InfoBmp(1, 2, 24, 0, {}, {1, 2, 3, 0, 4, 5, 6}),
            FailureKind::Truncated, "truncated"),
      Fails("palette_cut_short", InfoBmp(1, 1, 8, 0, {}, {}, 3), FailureKind::Truncated,
            "truncated"),
  };
}

INSTANTIATE_TEST_SUITE_P(Rle, BmpBuilt, ::testing::ValuesIn(RleCases()), ParamName{});
INSTANTIATE_TEST_SUITE_P(Pixels, BmpBuilt, ::testing::ValuesIn(PixelCases()), ParamName{});
INSTANTIATE_TEST_SUITE_P(Rejects, BmpBuilt, ::testing::ValuesIn(RejectCases()), ParamName{});

TEST(BmpLimits, DeclaredSizeAboveThePixelLimitFails) {
  // Two bytes of data declare 16 pixels, and the stream would otherwise decode to a clear image.
  // The refusal must therefore come from the declared size and not from the amount of data.
  const auto rle = InfoBmp(4, 4, 8, 1, kPal3, {0, 1}, 3);
  const auto raw = InfoBmp(4, 4, 8, 0, kPal3, std::vector<std::uint8_t>(16), 3);
  for (const auto* file : {&rle, &raw})
    EXPECT_TRUE(FailsWith([&] { (void)DecodeImageData("x.bmp", *file, Limits{15}); },
                          FailureKind::TooLarge, "too large"));
  // The limit is inclusive: 16 pixels pass at 16.
  EXPECT_NO_THROW((void)DecodeImageData("x.bmp", raw, Limits{16}));
}

// 4096-wide RLE8 whose data, from its offset on, is three end-of-line codes
// and the end of bitmap: its 8 bytes pay for 1024 pixels each beyond the
// free 2^24, so 4096 x 4098 at most. The 64 KiB gap before the data offset
// pays for nothing.
std::vector<std::uint8_t> GappedRle(std::int32_t height) {
  std::vector<std::uint8_t> gap(65536);
  std::copy(kPal3.begin(), kPal3.end(), gap.begin());
  return InfoBmp(4096, height, 8, 1, gap, {0, 0, 0, 0, 0, 0, 0, 1}, 3);
}

TEST(BmpLimits, OnlyTheRleDataPaysForTheCanvas) {
  EXPECT_EQ(DecodeImageData("x.bmp", GappedRle(4098)).Height(), 4098);
  EXPECT_TRUE(FailsWith([] { (void)DecodeImageData("x.bmp", GappedRle(4099)); },
                        FailureKind::TooLarge, "too large"));
}

}  // namespace
}  // namespace qim

/*
 * Checks the netpbm decoder against stored reference pixels, against small byte strings whose
 * pixels were worked out by hand, and against malformed input that must fail with a given kind and
 * reason. Small builder functions turn a name, the input bytes and the expected outcome into a
 * FormatCase. Parameterised suites hand each case to ExpectDecodes or ExpectRefused, so adding a
 * table entry adds a test. One plain test stands apart and decodes ever longer prefixes of the
 * fixture files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;

// A refusal must match in kind as well as in text. Input that stops early is Truncated, while
// input that is complete but contradicts the format is Corrupt.
constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;
// Expected for sizes above the pixel limit, for numbers too big to hold, and for sizes that the
// bytes present cannot account for.
constexpr FailureKind kTooLarge = FailureKind::TooLarge;

// R, G, B per pixel from the reference reader (tests/fixtures/pnm/README).
FormatCase MatchesReference(const std::string& file, const std::string& reference,
                            std::int32_t width, std::int32_t height) {
  // The file name doubles as the case name, so a failure points straight at its fixture.
  return Decodes(file, FromFixture("pnm/" + file), Reference("pnm/" + reference, width, height));
}

class PnmFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PnmFiles, MatchReferenceReader) { ExpectDecodes(GetParam()); }

// The bitmaps are 10 pixels wide, not a multiple of 8, so a raw row takes two bytes and its last 6
// bits are padding that must not leak into the next row.
INSTANTIATE_TEST_SUITE_P(
    Variants, PnmFiles,
    ::testing::Values(MatchesReference("p1.pbm", "p1-pbm.rgb", 10, 3),
                      MatchesReference("p4.pbm", "p4-pbm.rgb", 10, 3),
                      MatchesReference("p2.pgm", "p2-pgm.rgb", 5, 3),
                      MatchesReference("p5.pgm", "p5-pgm.rgb", 5, 3),
                      MatchesReference("p3.ppm", "p3-ppm.rgb", 5, 3),
                      MatchesReference("p6.ppm", "p6-ppm.rgb", 5, 3),
                      MatchesReference("p6-16bit.ppm", "p6-16bit.rgb", 3, 2),
                      MatchesReference("p6-maxval1000.ppm", "p6-maxval1000.rgb", 5, 3),
                      MatchesReference("p3-maxval1000.ppm", "p3-maxval1000.rgb", 5, 3),
                      MatchesReference("p2-maxval1000.pgm", "p2-maxval1000.rgb", 5, 3)),
    ParamName{});

// A raw raster of fixed size fails at any cut. A plain raster cut inside its
// last number is still a valid shorter number, so only the first half counts.
// Cut before its magic number is whole, a file is no netpbm file at all.
TEST(Pnm, EveryCutOfAFixtureIsTruncated) {
  for (const auto& file : std::filesystem::directory_iterator(Fixture("pnm"))) {
    // The folder also holds the README and the .rgb references, which are not input for the
    // decoder.
    const std::string ext = file.path().extension().string();
    if (ext != ".pbm" && ext != ".pgm" && ext != ".ppm") continue;
    const std::string name = file.path().filename().string();
    const Data full = ReadFile(file.path());
    // The second byte is the magic digit: P1 to P3 are plain text, P4 to P6 raw.
    const bool raw = full.at(1) >= '4';
    // A raw file stops one byte short, because the whole file would decode. The subtraction cannot
    // wrap: at(1) above has already thrown for a file under two bytes.
    const std::size_t last_cut = raw ? full.size() - 1 : full.size() / 2;
    for (std::size_t n = 0; n <= last_cut; ++n) {
      const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      const auto decode = [&] { return DecodeImageData(name, cut); };
      // Lengths 0 and 1 lack a whole magic number and are Corrupt. From length 2 on, the format is
      // known and the failure becomes Truncated.
      EXPECT_TRUE(n < 2 ? FailsWith(decode, kCorrupt, "pnm: bad magic")
                        : FailsWith(decode, kTruncated, "truncated"))
          << name << " cut at " << n;
    }
  }
}

class PnmBuilt : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PnmBuilt, DecodesAsWorkedOut) { ExpectDecodes(GetParam()); }

// Worked out from the bytes; the name's last extension picks the format.
FormatCase HandMade(std::string what, const std::string& bytes, std::int32_t width,
                    std::int32_t height, std::vector<TPixel> expected) {
  // A raster with zero bytes needs a std::string built with an explicit length, since a bare
  // literal would end at its first zero. The length counts header and raster: "P4\n3 1\n" is 7
  // bytes and its one raster byte makes 8.
  return Decodes(std::move(what), FromBytes("x.pnm.pgm", AsBytes(bytes)),
                 Pixels(width, height, std::move(expected)));
}

// TPixel lists blue first, which greys hide but colours do not. In the 16-bit case with maxval
// 1000, red 0x03E9 is 1001 and clamps to 255, green 0x01F4 is 500 and scales to 127.5, rounded to
// 128, and blue is 0, giving {0, 128, 255, 255}.
constexpr TPixel kW{255, 255, 255, 255}, kK{0, 0, 0, 255};
// Takes the value after scaling to 0..255: sample 5 of maxval 10 is expected as G(128), and 12
// clamps to G(255).
constexpr TPixel G(std::uint8_t v) { return {v, v, v, 255}; }

// netpbm refuses samples above maxval; we clamp them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnmBuilt,
    ::testing::Values(
        HandMade("comments and CR LF everywhere",
                 "P2\r\n# by hand\r\n2 # width\r\n1\r\n#maxval next\r\n10\r\n5 # sample\r\n12", 2, 1,
                 {G(128), G(255)}),
        HandMade("bits without separators", "P1\n3 2\n0111\n00", 3, 2, {kW, kK, kK, kK, kW, kW}),
        HandMade("padding bits are ignored", std::string("P4\n3 1\n\x5F", 8), 3, 1, {kW, kK, kW}),
        HandMade("spaces only, raw maxval 1 clamps", std::string("P5 3 1 1 \x00\x01\x07", 12), 3, 1,
                 {kK, kW, kW}),
        HandMade("comment ends the raw header", std::string("P5\n2 1\n255#c\n\x10\x20", 15), 2, 1,
                 {G(16), G(32)}),
        HandMade("16-bit raw sample above maxval",
                 std::string("P6\n1 1\n1000\n\x03\xE9\x01\xF4\x00\x00", 18), 1, 1,
                 {{0, 128, 255, 255}}),
        HandMade("plain 16-bit sample", "P2 1 1 65535 32896", 1, 1, {G(128)}),
        HandMade("huge plain sample clamps", "P2 1 1 7 123456789012345678901234567890", 1, 1,
                 {G(255)}),
        HandMade("only the first image counts",
                 std::string("P5\n1 1\n255\n\x2A") + "P6\n9 9\n255\n", 1, 1, {G(42)})),
    ParamName{});

// Kept apart from PnmBuilt because a TEST_P body runs for all values of its suite, and these cases
// must fail rather than decode.
class PnmRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PnmRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

FormatCase Refuses(std::string what, const std::string& bytes, FailureKind kind,
                   std::string reason) {
  // One file name serves all variants, since the magic number tells them apart, not the extension.
  return Refused(std::move(what), FromBytes("x.ppm", AsBytes(bytes)), kind, std::move(reason));
}

// Sizes sit right at the edges: 65536 is one more than a 16-bit maxval can be, 65536 x 32768 is
// 2^31 pixels, and the short raw raster has 11 of the 12 bytes that 2 x 2 RGB pixels need.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnmRefusals,
    ::testing::Values(
        Refuses("pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01",
                kUnsupported, "pnm: unsupported"),
        Refuses("float map", "PF\n1 1\n-1.0\n123456789012", kUnsupported, "pnm: unsupported"),
        Refuses("magic P0", "P0\n1 1\n", kCorrupt, "pnm: bad magic"),
        Refuses("no space after magic", "P23 1 255\n0 0 0", kCorrupt, "pnm: bad magic"),
        Refuses("maxval 0", std::string("P5\n1 1\n0\n\x00", 10), kCorrupt, "pnm: bad maxval"),
        Refuses("maxval 65536", std::string("P5\n1 1\n65536\n\x00\x00", 15),
                kCorrupt, "pnm: bad maxval"),
        Refuses("width 0", "P5\n0 1\n255\n", kCorrupt, "empty image"),
        Refuses("width overflows", "P5\n99999999999999999999 1\n255\n\x01", kTooLarge, "too large"),
        Refuses("too many pixels", "P5\n65536 32768\n255\n\x01", kTooLarge, "too large"),
        Refuses("negative width", "P5\n-1 1\n255\n\x01", kCorrupt, "pnm: bad header"),
        Refuses("junk after maxval", "P5\n2 1\n255x\x01\x02", kCorrupt, "pnm: bad header"),
        Refuses("short raw raster", "P6\n2 2\n255\n12345678901", kTruncated, "truncated"),
        Refuses("short plain raster", "P3\n100 100\n255\n1 2 3", kTruncated, "truncated"),
        Refuses("letter in raster", "P2\n2 1\n255\n1 x", kCorrupt, "pnm: bad sample"),
        Refuses("negative sample", "P2\n2 1\n255\n-1 2", kCorrupt, "pnm: bad sample"),
        Refuses("bit digit 2", "P1\n2 1\n2 0", kCorrupt, "pnm: bad sample"),
        // Header comments pay for none of 4096 x 4500 pixels; were they to,
        // 32 KB would, and then the raster would be short.
        Refuses("comment pays for no raw pixels",
                "P4\n#" + std::string(32768, 'c') + "\n4096 4500\n", kTooLarge, "too large"),
        Refuses("comment pays for no plain pixels",
                "P1\n4096 #" + std::string(32768, 'c') + "\n4500\n", kTooLarge, "too large")),
    ParamName{});

// A suite's instantiations need distinct prefixes, hence PixelLimit beside Cases. The limit is
// inclusive: 3 x 2 pixels pass at 6 and are refused at 5. With maxval 255 the samples stay as they
// are, so the digit characters are their own grey values.
INSTANTIATE_TEST_SUITE_P(
    PixelLimit, PnmBuilt,
    ::testing::Values(Decodes("at the limit",
                              WithLimit(FromBytes("x.pgm", AsBytes("P5\n3 2\n255\n123456")), 6),
                              Pixels(3, 2, {G('1'), G('2'), G('3'), G('4'), G('5'), G('6')}))),
    ParamName{});

// The declared size is refused before any sample is read.
INSTANTIATE_TEST_SUITE_P(
    PixelLimit, PnmRefusals,
    ::testing::Values(Refused("over the limit",
                              WithLimit(FromBytes("x.pgm", AsBytes("P5\n3 2\n255\n")), 5),
                              kTooLarge, "too large")),
    ParamName{});

}  // namespace
}  // namespace qim

/*
 * Feeds PNM files to the image decoder and checks the pixels or the error that comes out. Fixture
 * files are compared with reference RGB data and then cut short at many lengths, which has to
 * raise RasterError. Small files written as string literals cover header syntax, scaling and
 * clamping, with pixels worked out by hand, and malformed ones must fail with an exact message.
 * The last test checks the caller's size limit at its boundary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using test::AsBytes;

struct PnmFixture {
  const char* file;
  const char* reference;  // R, G, B per pixel (tests/fixtures/pnm/README)
  int width, height;
  bool raw;
};

class PnmFixtureTest : public ::testing::TestWithParam<PnmFixture> {};

TEST_P(PnmFixtureTest, MatchesReferenceReader) {
  const PnmFixture& f = GetParam();
  const auto bytes = test::ReadFile(test::Fixture(std::string("pnm/") + f.file));
  const TBitmap b = DecodeImageData(f.file, bytes);
  test::ExpectMatchesReference(b, f.width, f.height,
                               test::ReadFile(test::Fixture(std::string("pnm/") + f.reference)), 3);
}

// A raw raster of fixed size fails at any cut. A plain raster cut inside its
// last number is still a valid shorter number, so only the first half counts.
TEST_P(PnmFixtureTest, TruncatedCopiesFail) {
  const PnmFixture& f = GetParam();
  const auto bytes = test::ReadFile(test::Fixture(std::string("pnm/") + f.file));
  // Cuts start at the empty file. A raw file loses at least its last byte, and a plain one is cut
  // no later than its middle. The subtraction needs a fixture that is not empty.
  const std::size_t last_cut = f.raw ? bytes.size() - 1 : bytes.size() / 2;
  for (std::size_t n = 0; n <= last_cut; ++n) {
    const std::vector<std::uint8_t> cut(bytes.data(), bytes.data() + n);
    EXPECT_THROW(DecodeImageData(f.file, cut), RasterError) << "cut at " << n;
  }
}

// File names contain dots and hyphens, which GoogleTest does not accept in test names, so they go
// through TestName; the results must stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Variants, PnmFixtureTest,
    ::testing::Values(PnmFixture{"p1.pbm", "p1-pbm.rgb", 10, 3, false},
                      PnmFixture{"p4.pbm", "p4-pbm.rgb", 10, 3, true},
                      PnmFixture{"p2.pgm", "p2-pgm.rgb", 5, 3, false},
                      PnmFixture{"p5.pgm", "p5-pgm.rgb", 5, 3, true},
                      PnmFixture{"p3.ppm", "p3-ppm.rgb", 5, 3, false},
                      PnmFixture{"p6.ppm", "p6-ppm.rgb", 5, 3, true},
                      PnmFixture{"p6-16bit.ppm", "p6-16bit.rgb", 3, 2, true},
                      PnmFixture{"p6-maxval1000.ppm", "p6-maxval1000.rgb", 5, 3, true},
                      PnmFixture{"p3-maxval1000.ppm", "p3-maxval1000.rgb", 5, 3, false},
                      PnmFixture{"p2-maxval1000.pgm", "p2-maxval1000.rgb", 5, 3, false}),
    [](const auto& p) { return test::TestName(p.param.file); });

struct HandMade {
  const char* what;
  // Held as a string with its own length because raw rasters may contain zero bytes. Such literals
  // need the explicit count in the case list, or the string would end at the first zero.
  std::string bytes;
  int width, height;
  // Pixels are listed blue, green, red, alpha. In the 16-bit case, red 0x03E9 is 1001 and clamps
  // to the maxval 1000, green 0x01F4 is 500 and blue is 0, which gives {0, 128, 255, 255}.
  std::vector<TPixel> expected;  // worked out from the bytes
};

class PnmHandMadeTest : public ::testing::TestWithParam<HandMade> {};

TEST_P(PnmHandMadeTest, DecodesAsWorkedOut) {
  const HandMade& c = GetParam();
  // The same name serves bitmaps, gray maps and a color image, so the format has to come from the
  // magic number and not from the extension.
  const TBitmap b = DecodeImageData("x.pnm.pgm", AsBytes(c.bytes));
  ASSERT_EQ(b.Width(), c.width);
  ASSERT_EQ(b.Height(), c.height);
  // Stops the test on a size mismatch, because the loop below indexes the decoded pixels by the
  // expected count.
  ASSERT_EQ(b.Pixels().size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(b.Pixels()[i], c.expected[i]) << i;
}

// In PBM a 1 bit is black and a 0 bit is white, most significant bit first. The raw byte 0x5F
// starts with 010, so a row three pixels wide reads white, black, white, and the other five bits
// are padding.
constexpr TPixel kW{255, 255, 255, 255}, kK{0, 0, 0, 255};
// Samples scale to 0..255 with rounding: 5 of maxval 10 is 127.5 and becomes 128, and 32896 of
// 65535 is exactly 128.
constexpr TPixel G(std::uint8_t v) { return {v, v, v, 255}; }

// netpbm refuses samples above maxval; we clamp them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnmHandMadeTest,
    ::testing::Values(
        HandMade{"comments and CR LF everywhere",
                 "P2\r\n# by hand\r\n2 # width\r\n1\r\n#maxval next\r\n10\r\n5 # sample\r\n12", 2, 1,
                 {G(128), G(255)}},
        HandMade{"bits without separators", "P1\n3 2\n0111\n00", 3, 2, {kW, kK, kK, kK, kW, kW}},
        HandMade{"padding bits are ignored", std::string("P4\n3 1\n\x5F", 8), 3, 1, {kW, kK, kW}},
        HandMade{"spaces only, raw maxval 1 clamps", std::string("P5 3 1 1 \x00\x01\x07", 12), 3, 1,
                 {kK, kW, kW}},
        HandMade{"comment ends the raw header", std::string("P5\n2 1\n255#c\n\x10\x20", 15), 2, 1,
                 {G(16), G(32)}},
        HandMade{"16-bit raw sample above maxval",
                 std::string("P6\n1 1\n1000\n\x03\xE9\x01\xF4\x00\x00", 18), 1, 1,
                 {{0, 128, 255, 255}}},
        HandMade{"plain 16-bit sample", "P2 1 1 65535 32896", 1, 1, {G(128)}},
        HandMade{"huge plain sample clamps", "P2 1 1 7 123456789012345678901234567890", 1, 1,
                 {G(255)}},
        HandMade{"only the first image counts",
                 std::string("P5\n1 1\n255\n\x2A") + "P6\n9 9\n255\n", 1, 1, {G(42)}}),
    [](const auto& p) { return test::TestName(p.param.what); });

struct Rejected {
  const char* what;
  std::string bytes;
  const char* reason;
};

class PnmRejectTest : public ::testing::TestWithParam<Rejected> {};

// The whole message is compared, so rewording an error in the decoder breaks these cases. An
// exception of another type is not caught here, and GoogleTest reports it as a failure.
TEST_P(PnmRejectTest, FailsWithReason) {
  const Rejected& c = GetParam();
  try {
    DecodeImageData("x.ppm", AsBytes(c.bytes));
    FAIL() << "decoded";
  } catch (const RasterError& e) {
    EXPECT_STREQ(e.what(), c.reason);
  }
}

// Numbers that are too big fail differently by field: a 20-digit width is "too large", while
// maxval 65536 is "bad maxval". 65536 by 32768 is 2^31 pixels, one more than a signed 32-bit int
// can hold. The short raw raster has 11 of the 12 bytes that 2 by 2 pixels of 3 samples need.
INSTANTIATE_TEST_SUITE_P(
    Cases, PnmRejectTest,
    ::testing::Values(Rejected{"pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01", "pnm: unsupported"},
                      Rejected{"float map", "PF\n1 1\n-1.0\n123456789012", "pnm: unsupported"},
                      Rejected{"magic P0", "P0\n1 1\n", "pnm: bad magic"},
                      Rejected{"no space after magic", "P23 1 255\n0 0 0", "pnm: bad magic"},
                      Rejected{"maxval 0", std::string("P5\n1 1\n0\n\x00", 10), "pnm: bad maxval"},
                      Rejected{"maxval 65536", std::string("P5\n1 1\n65536\n\x00\x00", 15), "pnm: bad maxval"},
                      Rejected{"width 0", "P5\n0 1\n255\n", "empty image"},
                      Rejected{"width overflows", "P5\n99999999999999999999 1\n255\n\x01", "too large"},
                      Rejected{"too many pixels", "P5\n65536 32768\n255\n\x01", "too large"},
                      Rejected{"negative width", "P5\n-1 1\n255\n\x01", "pnm: bad header"},
                      Rejected{"junk after maxval", "P5\n2 1\n255x\x01\x02", "pnm: bad header"},
                      Rejected{"short raw raster", "P6\n2 2\n255\n12345678901", "truncated"},
                      Rejected{"short plain raster", "P3\n100 100\n255\n1 2 3", "truncated"},
                      Rejected{"letter in raster", "P2\n2 1\n255\n1 x", "pnm: bad sample"},
                      Rejected{"negative sample", "P2\n2 1\n255\n-1 2", "pnm: bad sample"},
                      Rejected{"bit digit 2", "P1\n2 1\n2 0", "pnm: bad sample"}),
    [](const auto& p) { return test::TestName(p.param.what); });

TEST(PnmLimits, DeclaredSizeAboveTheLimitFailsBeforeDecoding) {
  const auto bytes = AsBytes("P5\n3 2\n255\n123456");
  // The limit is inclusive: 3 by 2 is 6 pixels, which passes at 6 and fails at 5. The raster is
  // complete, so the limit is the only thing that differs between the two calls.
  EXPECT_NO_THROW(DecodeImageData("x.pgm", bytes, Limits{6}));
  EXPECT_THROW(DecodeImageData("x.pgm", bytes, Limits{5}), RasterError);
}

}  // namespace
}  // namespace qim

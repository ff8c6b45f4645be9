/*
 * Checks PSD decoding from three sides: pixels against stored references, exact failure reasons
 * for altered headers and rows, and the outcome for shortened files and small pixel limits.
 * Conformance cases decode a .psd and compare it with the .rgba of the same name. Reject cases
 * load a good fixture, overwrite a few bytes in memory and compare the reason text. Failure tests
 * go through FailureOf, which turns a RasterError into its message and a successful decode into
 * "loaded", so both outcomes compare as strings. The tests share no state; each reads its fixtures
 * afresh.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

// fixtures/psd: make_fixtures.sh writes files with ImageMagick and reads
// their expected pixels back with it; make_byte_fixtures.py builds the rest
// byte by byte with chosen pixels. Each NAME.rgba holds R, G, B, A bytes.

namespace qim {
namespace {

using Data = std::vector<std::uint8_t>;

Data PsdFixture(const std::string& name) { return test::ReadFile(test::Fixture("psd/" + name)); }

// Only a RasterError becomes a string here; another exception type passes through and fails the
// calling test.
std::string FailureOf(const Data& data, const Limits& limits = {}) {
  return test::LoadFailure("picture.psd", data, limits);
}

// Pixels whose expected alpha is 0 compare by alpha alone.
void ExpectPixels(const TBitmap& b, const Data& rgba) {
  // The bitmap supplies its own size, so only the reference's byte count is checked against it;
  // callers must have checked width and height first.
  test::ExpectMatchesReference(b, b.Width(), b.Height(), rgba, 4);
}

struct ConformanceCase {
  // Stem of both fixture files and also the test's name, so it must keep to letters, digits and
  // underscores and be unique within its instantiation.
  const char* name;
  std::int32_t width, height;
};

class PsdConformance : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(PsdConformance, MatchesReference) {
  const ConformanceCase& c = GetParam();
  const TBitmap b = DecodeImageData("picture.psd", PsdFixture(std::string(c.name) + ".psd"));
  // The .rgba file carries no dimensions: a 3 x 9 result would pass the 108-byte length check of a
  // 9 x 3 reference, so the size must be settled before pixels are compared.
  ASSERT_EQ(b.Width(), c.width);
  ASSERT_EQ(b.Height(), c.height);
  ExpectPixels(b, PsdFixture(std::string(c.name) + ".rgba"));
}

INSTANTIATE_TEST_SUITE_P(
    ImageMagick, PsdConformance,
    ::testing::Values(ConformanceCase{"rgb_rle", 9, 3}, ConformanceCase{"rgb_raw", 9, 3},
                      ConformanceCase{"rgba_rle", 9, 3}, ConformanceCase{"rgba_raw", 9, 3},
                      ConformanceCase{"grey", 9, 3}, ConformanceCase{"greya", 9, 3},
                      ConformanceCase{"indexed", 9, 3}, ConformanceCase{"cmyk", 9, 3},
                      ConformanceCase{"cmyka", 9, 3}, ConformanceCase{"rgb16", 9, 3},
                      ConformanceCase{"rgba16", 9, 3}, ConformanceCase{"grey16", 9, 3}),
    [](const auto& p) { return std::string(p.param.name); });

// The bitmap case is 10 pixels wide, so a row at one bit per pixel fills one byte and two bits of
// the next.
INSTANTIATE_TEST_SUITE_P(
    ByteBuilt, PsdConformance,
    ::testing::Values(ConformanceCase{"bitmap", 10, 2}, ConformanceCase{"matte", 3, 2},
                      ConformanceCase{"no_layers", 5, 1}, ConformanceCase{"spot_channel", 2, 2},
                      ConformanceCase{"duotone", 3, 1}, ConformanceCase{"lr16", 3, 2},
                      ConformanceCase{"indexed_transparent", 3, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// An overwrite in place: it never lengthens the file, so the offsets of later fields stay put.
struct Patch {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

// PSD stores integers high byte first; Be16(57) gives 00 39.
std::vector<std::uint8_t> Be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
// Be32(1000) gives 00 00 03 E8, a length greater than the whole of matte.psd.
std::vector<std::uint8_t> Be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

struct RejectCase {
  const char* what;
  const char* fixture;
  // Applied in order. TooFewForCmyk needs two: mode 4 at offset 24, and three channels at 12, one
  // fewer than CMYK uses.
  std::vector<Patch> patches;
  // Compared whole, so a case also fixes which check speaks first: Indexed16 switches a 16-bit
  // file to indexed mode and must fail on its depth, not on its palette.
  const char* reason;
};

class PsdReject : public ::testing::TestWithParam<RejectCase> {};

// The row cases edit 00 01 FE 28 00 C8, which unpacks as one literal, three copies of 28 and one
// literal. A count of 4 stops after four pixels of five; a count of 5 ends on the control byte 00,
// whose literal is then missing; FD at offset 50 makes four copies, filling the row with two bytes
// still to read.
TEST_P(PsdReject, FailsWithReason) {
  const RejectCase& c = GetParam();
  Data data = PsdFixture(c.fixture);
  for (const Patch& p : c.patches) {
    // std::copy does no bounds check; an offset that no longer fits a changed fixture must stop
    // the test before it writes past the vector.
    ASSERT_LE(p.offset + p.bytes.size(), data.size());
    std::copy(p.bytes.begin(), p.bytes.end(), data.data() + p.offset);
  }
  EXPECT_EQ(FailureOf(data), c.reason);
}

// Header: version at 4, channels 12, height 14, width 18, depth 22, mode 24,
// colour mode data length 26. matte.psd (raw RGBA, 3 x 2): resources length
// 30, layer section length 34 holding the layer info length at 38,
// compression at 48. no_layers.psd (PackBits, 4 channels, 5 x 1): empty
// sections, compression at 38, row counts (6 each) at 40, rows from 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsdReject,
    ::testing::Values(
        RejectCase{"Signature", "matte.psd", {{3, {'s'}}}, "psd: bad header"},
        RejectCase{"Psb", "matte.psd", {{4, Be16(2)}}, "psd: psb not supported"},
        RejectCase{"Version0", "matte.psd", {{4, Be16(0)}}, "psd: bad header"},
        RejectCase{"NoChannels", "matte.psd", {{12, Be16(0)}}, "psd: bad channel count"},
        RejectCase{"57Channels", "matte.psd", {{12, Be16(57)}}, "psd: bad channel count"},
        RejectCase{"ZeroHeight", "matte.psd", {{14, Be32(0)}}, "empty image"},
        RejectCase{"WidthPastInt32", "matte.psd", {{18, Be32(0x80000000u)}}, "too large"},
        RejectCase{"Depth32", "matte.psd", {{22, Be16(32)}}, "psd: unsupported depth"},
        RejectCase{"Depth4", "matte.psd", {{22, Be16(4)}}, "psd: unsupported depth"},
        RejectCase{"BitmapDepth8", "matte.psd", {{24, Be16(0)}}, "psd: unsupported depth"},
        RejectCase{"Indexed16", "lr16.psd", {{24, Be16(2)}}, "psd: unsupported depth"},
        RejectCase{"Multichannel", "matte.psd", {{24, Be16(7)}}, "psd: unsupported colour mode"},
        RejectCase{"Lab", "matte.psd", {{24, Be16(9)}}, "psd: unsupported colour mode"},
        RejectCase{"Mode5", "matte.psd", {{24, Be16(5)}}, "psd: unsupported colour mode"},
        RejectCase{"ShortPalette", "matte.psd", {{24, Be16(2)}}, "psd: bad palette"},
        RejectCase{"TooFewForRgb", "matte.psd", {{12, Be16(2)}}, "psd: too few channels"},
        RejectCase{
            "TooFewForCmyk", "matte.psd", {{24, Be16(4)}, {12, Be16(3)}}, "psd: too few channels"},
        RejectCase{"ColourDataPastEnd", "matte.psd", {{26, Be32(1000)}}, "truncated"},
        RejectCase{"ResourcesPastEnd", "matte.psd", {{30, Be32(1000)}}, "truncated"},
        RejectCase{"LayersPastEnd", "matte.psd", {{34, Be32(1000)}}, "truncated"},
        RejectCase{"LayerInfoPastSection", "matte.psd", {{38, Be32(11)}}, "truncated"},
        RejectCase{"Zip", "matte.psd", {{48, Be16(2)}}, "psd: zip not supported"},
        RejectCase{"ZipPrediction", "matte.psd", {{48, Be16(3)}}, "psd: zip not supported"},
        RejectCase{"Compression4", "matte.psd", {{48, Be16(4)}}, "psd: bad compression"},
        // The first row, 00 01 FE 28 00 C8, decodes to five bytes.
        RejectCase{"RowCountShort", "no_layers.psd", {{40, Be16(4)}}, "psd: bad rle row"},
        RejectCase{"RowReadsPastCount", "no_layers.psd", {{40, Be16(5)}}, "truncated"},
        RejectCase{"RowRepeatTooLong", "no_layers.psd", {{50, {0xFD}}}, "psd: bad rle row"},
        RejectCase{"RowCountsPastEnd", "no_layers.psd", {{40, Be16(0xFFFF)}}, "truncated"}),
    [](const auto& p) { return std::string(p.param.what); });

// Tries every proper prefix, the empty file included. A fixture listed here must have no trailing
// bytes the decoder can do without, or a cut near its end would load. The reason is left open,
// since it may depend on where the cut falls.
TEST(Psd, EveryTruncationOfUsedDataFails) {
  for (const char* name : {"rgb_rle.psd", "rgba_raw.psd", "cmyka.psd", "grey16.psd", "indexed.psd",
                           "bitmap.psd", "matte.psd", "lr16.psd"}) {
    const Data full = PsdFixture(name);
    for (std::size_t n = 0; n < full.size(); ++n)
      EXPECT_NE(FailureOf(Data(full.data(), full.data() + n)), "loaded")
          << name << " cut at " << n;
  }
}

// Only the channels in use must be present: spot_channel.psd ends with the
// four bytes of a channel that is never read.
TEST(Psd, UnusedTrailingChannelMayBeCut) {
  // Each 2 x 2 channel takes four bytes at one byte per sample. Cutting four removes just the
  // unread channel; the fifth byte from the end is the last sample in use.
  const Data full = PsdFixture("spot_channel.psd");
  EXPECT_EQ(FailureOf(Data(full.begin(), full.end() - 4)), "loaded");
  EXPECT_EQ(FailureOf(Data(full.begin(), full.end() - 5)), "truncated");
}

TEST(Psd, PixelLimitApplies) {
  // The image has 9 x 3 = 27 pixels, so the limit is inclusive: 27 is accepted and 26 refused.
  EXPECT_EQ(FailureOf(PsdFixture("rgb_rle.psd"), Limits{26}), "too large");
  EXPECT_EQ(FailureOf(PsdFixture("rgb_rle.psd"), Limits{27}), "loaded");
}

}  // namespace
}  // namespace qim

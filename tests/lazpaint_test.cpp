#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

// The files under fixtures/lazpaint are built byte by byte by
// make_fixtures.py there; each NAME.rgba holds the pixels chosen for it.

namespace qim {
namespace {

using Data = std::vector<std::uint8_t>;

Data LzpFixture(const std::string& name) {
  return test::ReadFile(test::Fixture("lazpaint/" + name));
}

TBitmap Decode(const Data& data) { return DecodeImageData("picture.lzp", data); }

// The failure reason, or "loaded" when the data decodes.
std::string FailureOf(const Data& data, const Limits& limits = {}) {
  return test::LoadFailure("picture.lzp", data, limits);
}

// Expected R, G, B, A bytes; pixels whose alpha is 0 compare by alpha alone.
void ExpectPixels(const TBitmap& b, const Data& rgba) {
  test::ExpectMatchesReference(b, b.Width(), b.Height(), rgba, 4);
}

struct ConformanceCase {
  const char* name;
  std::int32_t width, height;
};

class LazPaintConformance : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(LazPaintConformance, MatchesChosenPixels) {
  const ConformanceCase& c = GetParam();
  const TBitmap b = Decode(LzpFixture(std::string(c.name) + ".lzp"));
  ASSERT_EQ(b.Width(), c.width);
  ASSERT_EQ(b.Height(), c.height);
  ExpectPixels(b, LzpFixture(std::string(c.name) + ".rgba"));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LazPaintConformance,
    ::testing::Values(ConformanceCase{"zstream", 2, 2}, ConformanceCase{"zstream_bottom_up", 2, 2},
                      ConformanceCase{"zstream_zlib_header", 2, 2},
                      ConformanceCase{"zstream_rect", 4, 3},
                      ConformanceCase{"zstream_thumbnail", 2, 2}, ConformanceCase{"rle", 2, 2},
                      ConformanceCase{"rle_thumbnail", 2, 2}, ConformanceCase{"rle_flag01", 2, 2},
                      ConformanceCase{"rle_flag02", 2, 2}, ConformanceCase{"rle_flag04", 2, 2},
                      ConformanceCase{"rle_flag05", 2, 2}, ConformanceCase{"rle_flag06", 2, 2},
                      ConformanceCase{"rle_flag08", 2, 2}, ConformanceCase{"rle_transparent", 2, 2},
                      ConformanceCase{"rle_palette", 3, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// The red stream of rle_codes.lzp strings together the published unpacking
// examples; green copies red, and blue is one long run of 5A.
TEST(LazPaintRle, EveryCodeUnpacksAsPublished) {
  Data red;
  auto run = [&](std::uint8_t v, int n) { red.insert(red.end(), static_cast<std::size_t>(n), v); };
  red.insert(red.end(), {0x81, 0x83});  // E2 9A, from the starting value 80
  run(0xFF, 7), run(0xFE, 6);           // 07 FF 06 FE
  run(0x00, 4), run(0xFF, 4);           // 63 73
  run(0xFF, 67), run(0x00, 67);         // 40 03 FF C0 00
  for (std::uint8_t v = 1; v <= 4; ++v) run(v, 4);
  for (std::uint8_t v = 1; v <= 4; ++v) run(v, 2);            // 42 FF 01 02 03 04 55 01 02 03 04
  red.insert(red.end(), {0x20, 0x22, 0x25});                  // C3 20 AB
  for (std::uint8_t v = 0; v <= 0x0F; ++v) red.push_back(v);  // D0 00 99 .. 90
  red.insert(red.end(), {0x10, 0x11, 0x12});                  // E3 99 90
  run(0x33, 5), run(0x44, 5);                                 // 00 00 05 33, 80 44
  for (std::uint8_t v = 0; v < 64; ++v) red.push_back(v);     // 81 00 ...

  const TBitmap b = Decode(LzpFixture("rle_codes.lzp"));
  ASSERT_EQ(b.Width(), static_cast<std::int32_t>(red.size()));
  ASSERT_EQ(b.Height(), 1);
  for (std::int32_t x = 0; x < b.Width(); ++x)
    ASSERT_EQ(b.At(x, 0), (TPixel{0x5A, red[std::size_t(x)], red[std::size_t(x)], 255})) << "at " << x;
}

struct Patch {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> Le32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)};
}

struct RejectCase {
  const char* what;
  const char* fixture;
  std::vector<Patch> patches;
  const char* reason;
};

class LazPaintReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(LazPaintReject, FailsWithReason) {
  const RejectCase& c = GetParam();
  Data data = LzpFixture(c.fixture);
  for (const Patch& p : c.patches) {
    ASSERT_LE(p.offset + p.bytes.size(), data.size());
    std::copy(p.bytes.begin(), p.bytes.end(), data.data() + p.offset);
  }
  EXPECT_EQ(FailureOf(data), c.reason);
}

// Offsets: header fields at 8 + 4k; the flat image at 48 (width, height,
// caption length). rle.lzp: flags at 60, alpha stream size at 61 and its
// bytes 84 FF 80 00 FF E0 at 65, red stream size at 71. zstream.lzp:
// rectangle at 60..75, line order 76, chunk count 80, first chunk at 84.
INSTANTIATE_TEST_SUITE_P(
    Cases, LazPaintReject,
    ::testing::Values(
        RejectCase{"Magic", "rle.lzp", {{0, {'l'}}}, "lazpaint: bad header"},
        RejectCase{"FirstZero", "rle.lzp", {{8, Le32(1)}}, "lazpaint: bad header"},
        RejectCase{"HeaderTooSmall", "rle.lzp", {{12, Le32(44)}}, "lazpaint: bad header"},
        RejectCase{"HeaderPastEnd", "rle.lzp", {{12, Le32(99)}}, "lazpaint: bad header"},
        RejectCase{"ZeroWidth", "rle.lzp", {{16, Le32(0)}, {48, Le32(0)}}, "lazpaint: bad size"},
        RejectCase{
            "NegativeHeight", "rle.lzp", {{20, Le32(-2)}, {52, Le32(-2)}}, "lazpaint: bad size"},
        RejectCase{"FlatInsideHeader", "rle.lzp", {{28, Le32(47)}}, "lazpaint: bad offset"},
        RejectCase{"FlatAtEnd", "rle.lzp", {{28, Le32(98)}}, "lazpaint: bad offset"},
        RejectCase{"Compression3", "rle.lzp", {{36, Le32(3)}}, "lazpaint: unsupported compression"},
        RejectCase{"ThumbnailFlagOnly",
                   "rle.lzp",
                   {{36, Le32(0x100)}},
                   "lazpaint: unsupported compression"},
        RejectCase{"FlatWidthDiffers", "rle.lzp", {{48, Le32(3)}}, "lazpaint: size mismatch"},
        RejectCase{"NegativeCaption", "rle.lzp", {{56, Le32(-1)}}, "lazpaint: bad caption"},
        RejectCase{"CaptionPastEnd", "rle.lzp", {{56, Le32(64)}}, "truncated"},
        RejectCase{"ReservedC1", "rle.lzp", {{65, {0xC1}}}, "lazpaint: reserved rle code"},
        RejectCase{"ReservedC2", "rle.lzp", {{65, {0xC2}}}, "lazpaint: reserved rle code"},
        RejectCase{"ReservedE1", "rle.lzp", {{65, {0xE1}}}, "lazpaint: reserved rle code"},
        RejectCase{"AlphaOverrun", "rle.lzp", {{65, {0x85}}}, "lazpaint: rle stream overrun"},
        RejectCase{
            "RepeatOverrun", "rle.lzp", {{65, {0x05, 0xFF, 0xE0}}}, "lazpaint: rle stream overrun"},
        RejectCase{"AlphaShort", "rle.lzp", {{65, {0x83}}}, "lazpaint: rle stream short"},
        RejectCase{"StreamPastEnd", "rle.lzp", {{61, Le32(64)}}, "truncated"},
        RejectCase{"CopyPastStream", "rle.lzp", {{71, Le32(3)}}, "truncated"},
        // 2^24 pixels cannot come from a 6-byte alpha stream.
        RejectCase{
            "CanvasBeyondBestRatio",
            "rle.lzp",
            {{16, Le32(1 << 16)}, {20, Le32(1 << 8)}, {48, Le32(1 << 16)}, {52, Le32(1 << 8)}},
            "lazpaint: not enough data"},
        // The red palette stream 83 FF 00 00 E0 at 77 becomes 257 zeros.
        RejectCase{"PaletteOverrun",
                   "rle_palette.lzp",
                   {{77, {0x00, 0x01, 0x01, 0x00}}},
                   "lazpaint: rle stream overrun"},
        RejectCase{"RightPastWidth", "zstream.lzp", {{68, Le32(3)}}, "lazpaint: bad rectangle"},
        RejectCase{"NegativeLeft", "zstream.lzp", {{60, Le32(-1)}}, "lazpaint: bad rectangle"},
        RejectCase{"TopBelowBottom",
                   "zstream.lzp",
                   {{64, Le32(2)}, {72, Le32(1)}},
                   "lazpaint: bad rectangle"},
        RejectCase{"LineOrder2", "zstream.lzp", {{76, Le32(2)}}, "lazpaint: bad line order"},
        RejectCase{
            "NegativeChunkCount", "zstream.lzp", {{80, Le32(-1)}}, "lazpaint: bad chunk count"},
        RejectCase{"MissingChunk", "zstream.lzp", {{80, Le32(2)}}, "truncated"},
        RejectCase{"NoChunks", "zstream.lzp", {{80, Le32(0)}}, "lazpaint: not enough data"},
        // 16 bytes of content for a 2 x 1 rectangle.
        RejectCase{"TooMuchContent", "zstream.lzp", {{72, Le32(1)}}, "lazpaint: bad deflate data"},
        // Block type 3 does not exist.
        RejectCase{"BadDeflate", "zstream.lzp", {{88, {0xFF}}}, "lazpaint: bad deflate data"},
        // zstream_rect.lzp (caption "rect") keeps its chunk count at 84: two
        // of its three chunks leave the rectangle short.
        RejectCase{
            "TooLittleContent", "zstream_rect.lzp", {{84, Le32(2)}}, "lazpaint: not enough data"},
        // The last four bytes are the Adler-32 of the zlib stream.
        RejectCase{
            "BadAdler", "zstream_zlib_header.lzp", {{108, {0x00}}}, "lazpaint: bad deflate data"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(LazPaint, EveryTruncationFails) {
  for (const char* name : {"rle.lzp", "rle_palette.lzp", "rle_codes.lzp", "zstream.lzp",
                           "zstream_rect.lzp", "zstream_zlib_header.lzp"}) {
    const Data full = LzpFixture(name);
    for (std::size_t n = 0; n < full.size(); ++n)
      EXPECT_NE(FailureOf(Data(full.data(), full.data() + n)), "loaded")
          << name << " cut at " << n;
  }
}

TEST(LazPaint, PixelLimitApplies) {
  EXPECT_EQ(FailureOf(LzpFixture("rle.lzp"), Limits{3}), "too large");
  EXPECT_EQ(FailureOf(LzpFixture("zstream.lzp"), Limits{3}), "too large");
}

TEST(LazPaint, ChosenByContentWhateverTheName) {
  const TBitmap b = DecodeImageData("picture.png", LzpFixture("rle.lzp"));
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 255, 255}));
}

}  // namespace
}  // namespace qim

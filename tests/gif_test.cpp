#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/image_file.h"
#include "raster/raster_error.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using test::Fixture;
using test::ReadFile;

std::vector<std::uint8_t> GifFixture(const std::string& name) { return ReadFile(Fixture("gif/" + name)); }

// Expected pixels as R, G, B, A bytes row by row, the layout of
// `convert x.gif -depth 8 rgba:x.rgba`. Where alpha is 0 only alpha counts:
// the colour there is whatever the reference tool left.
void ExpectPixels(const TBitmap& bitmap, int width, int height, const std::vector<std::uint8_t>& rgba) {
  ASSERT_EQ(bitmap.Width(), width);
  ASSERT_EQ(bitmap.Height(), height);
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* e = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const TPixel want = e[3] == 0 ? TPixel{0, 0, 0, 0} : TPixel{e[2], e[1], e[0], e[3]};
      const TPixel got = bitmap.At(x, y);
      EXPECT_TRUE(got == want) << "pixel (" << x << ", " << y << "): got B" << +got.B << " G" << +got.G
                               << " R" << +got.R << " A" << +got.A;
    }
}

struct GoldenCase {
  const char* name;
  const char* file;
  int width, height;
  const char* rgba_file;           // reference tool output, or
  std::vector<std::uint8_t> rgba;  // pixels worked out from the gifbuild text / bytes
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GifGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GifGolden, DecodesToExpectedPixels) {
  const GoldenCase& c = GetParam();
  const TBitmap bitmap = DecodeImageData("x.gif", GifFixture(c.file));
  ExpectPixels(bitmap, c.width, c.height, c.rgba_file[0] ? GifFixture(c.rgba_file) : c.rgba);
}

constexpr std::uint8_t T = 0;  // alpha of a pixel left transparent

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GifGolden,
    ::testing::Values(
        GoldenCase{"Plain", "plain.gif", 7, 6, "plain.rgba", {}},
        GoldenCase{"TransparentIndex", "transparent.gif", 7, 6, "transparent.rgba", {}},
        // giflib has already put the rows in order; a second reordering shows here.
        GoldenCase{"InterlacedEqualsPlain", "interlaced.gif", 7, 6, "plain.rgba", {}},
        GoldenCase{"AnimationGivesFirstFrame", "anim.gif", 7, 6, "anim_first.rgba", {}},
        GoldenCase{"LocalColourTableWins", "local_colour_table.gif", 3, 2, "",
                   {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                    100, 110, 120, 255, 70, 80, 90, 255, 40, 50, 60, 255}},
        // 3x3 frame at (2, 1) on a 4x3 screen: its right column and bottom row
        // fall outside. ImageMagick fills the rest with the background colour;
        // our canvas stays transparent.
        GoldenCase{"FramePastScreenEdgeIsCut", "frame_past_screen_edge.gif", 4, 3, "",
                   {0, 0, 0, T, 0, 0, 0, T, 0, 0, 0, T, 0, 0, 0, T,
                    0, 0, 0, T, 0, 0, 0, T, 255, 0, 0, 255, 0, 255, 0, 255,
                    0, 0, 0, T, 0, 0, 0, T, 0, 255, 0, 255, 0, 0, 255, 255}},
        // A 0x0 screen takes the frame's right and bottom edges: 2x2 at (1, 0).
        GoldenCase{"ZeroScreenTakesFrameExtent", "zero_screen.gif", 3, 2, "",
                   {0, 0, 0, T, 255, 0, 0, 255, 0, 0, 255, 255,
                    0, 0, 0, T, 0, 0, 255, 255, 255, 0, 0, 255}},
        // Indexes 2 and 15 against a two-entry table (giflib's own dump shows
        // 0 1 2 f). ImageMagick maps them to entry 0; our rule is opaque black.
        GoldenCase{"IndexPastTableIsOpaqueBlack", "index_past_table.gif", 4, 1, "",
                   {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        // A 40x40 checkerboard frame on a 2x2 screen.
        GoldenCase{"FrameLargerThanScreen", "frame_larger_than_screen.gif", 2, 2, "",
                   {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}},
        // The same frame behind a comment whose first sub-block is empty.
        GoldenCase{"FrameBehindEmptySubBlock", "frame_behind_empty_sub_block.gif", 2, 2, "",
                   {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* file;
  std::size_t keep_bytes;  // 0: the whole file, else a truncated copy
  std::uint64_t max_pixels;
  const char* reason = nullptr;  // null: any failure will do
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GifRejects : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GifRejects, FailsToLoad) {
  const FailureCase& c = GetParam();
  std::vector<std::uint8_t> data = GifFixture(c.file);
  if (c.keep_bytes != 0) {
    ASSERT_LT(c.keep_bytes, data.size());
    data.resize(c.keep_bytes);
  }
  const std::string reason = test::LoadFailure("x.gif", data, Limits{c.max_pixels});
  EXPECT_NE(reason, "loaded");
  if (c.reason != nullptr) {
    EXPECT_EQ(reason, c.reason);
  }
}

constexpr std::uint64_t kNoLimit = kMaxBitmapPixels;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GifRejects,
    ::testing::Values(
        FailureCase{"NoColourTable", "no_colour_table.gif", 0, kNoLimit, "gif: no colour table"},
        FailureCase{"HugeFrameInTinyFile", "huge_frame.gif", 0, kNoLimit, "too large"},
        FailureCase{"TruncatedInSignature", "plain.gif", 5, kNoLimit},
        FailureCase{"TruncatedAfterScreen", "plain.gif", 13, kNoLimit},
        FailureCase{"TruncatedInColourTable", "plain.gif", 30, kNoLimit},
        FailureCase{"TruncatedInPixels", "plain.gif", 90, kNoLimit},
        FailureCase{"TruncatedBeforeTrailer", "plain.gif", 102, kNoLimit},
        // Damage in a later frame fails the whole file.
        FailureCase{"TruncatedInSecondFrame", "anim.gif", 200, kNoLimit},
        // 4x3 screen, 3x3 frame: only the screen exceeds the limit.
        FailureCase{"ScreenOverLimit", "frame_past_screen_edge.gif", 0, 11, "too large"},
        // 2x2 screen, 40x40 frame: the frame is refused before it is held in memory.
        FailureCase{"FrameOverLimit", "frame_larger_than_screen.gif", 0, 1000, "too large"},
        // giflib reads on past an empty first sub-block; so must the size check.
        FailureCase{"FrameBehindEmptySubBlockOverLimit", "frame_behind_empty_sub_block.gif", 0,
                    1000, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gif, ScreenAtTheLimitLoads) {
  EXPECT_EQ(DecodeImageData("x.gif", GifFixture("frame_past_screen_edge.gif"), Limits{12}).Width(), 4);
}

}  // namespace
}  // namespace qim

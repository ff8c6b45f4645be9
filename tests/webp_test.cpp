#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/image_file.h"
#include "raster/raster_error.h"
#include "raster/webp_library.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using test::Fixture;
using test::ReadFile;

std::vector<std::uint8_t> WebpFixture(const std::string& name) { return ReadFile(Fixture("webp/" + name)); }

// Expected pixels as R, G, B, A bytes row by row. Where alpha is 0 only alpha
// counts: cwebp does not keep the colour of fully transparent pixels.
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
  const char* rgba_file;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class WebpGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(WebpGolden, DecodesToExpectedPixels) {
  const GoldenCase& c = GetParam();
  ExpectPixels(DecodeImageData("x.webp", WebpFixture(c.file)), 8, 8, WebpFixture(c.rgba_file));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpGolden,
    ::testing::Values(
        // Lossless files give back the source bytes exactly.
        GoldenCase{"Lossless", "lossless.webp", "opaque.rgba"},
        GoldenCase{"LosslessWithAlpha", "lossless_alpha.webp", "alpha.rgba"},
        // Lossy files are compared with dwebp's output, made by the same library.
        GoldenCase{"Lossy", "lossy.webp", "lossy.rgba"},
        GoldenCase{"LossyWithAlphaChunk", "lossy_alpha.webp", "lossy_alpha.rgba"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  const char* file;
  std::size_t keep_bytes;  // 0: the whole file, else a truncated copy
  std::uint64_t max_pixels;
  const char* reason = nullptr;  // null: any failure will do
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WebpRejects : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WebpRejects, FailsToLoad) {
  const FailureCase& c = GetParam();
  std::vector<std::uint8_t> data = WebpFixture(c.file);
  if (c.keep_bytes != 0) {
    ASSERT_LT(c.keep_bytes, data.size());
    data.resize(c.keep_bytes);
  }
  const std::string reason = test::LoadFailure("x.webp", data, Limits{c.max_pixels});
  EXPECT_NE(reason, "loaded");
  if (c.reason != nullptr) {
    EXPECT_EQ(reason, c.reason);
  }
}

constexpr std::uint64_t kNoLimit = kMaxBitmapPixels;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpRejects,
    ::testing::Values(
        FailureCase{"Animated", "anim.webp", 0, kNoLimit},
        FailureCase{"TruncatedInRiffHeader", "lossless.webp", 10, kNoLimit},
        FailureCase{"TruncatedInChunkHeader", "lossless.webp", 24, kNoLimit},
        FailureCase{"TruncatedLossless", "lossless.webp", 40, kNoLimit},
        FailureCase{"TruncatedLossy", "lossy.webp", 80, kNoLimit},
        FailureCase{"TruncatedInAlphaChunk", "lossy_alpha.webp", 50, kNoLimit},
        FailureCase{"TruncatedInImageAfterAlpha", "lossy_alpha.webp", 120, kNoLimit},
        FailureCase{"OverPixelLimit", "lossless.webp", 0, 63, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebpLibrary, AbsentLibraryFailsWebpOnly) {
  const std::vector<std::string> bogus = {"/nonexistent-folder/libwebp.so.7", "libwebp-not-installed.so"};
  const std::optional<WebpLibrary> none = WebpLibrary::Open(bogus);
  EXPECT_FALSE(none.has_value());
  try {
    DecodeWebpWith(nullptr, WebpFixture("lossless.webp"), Limits{});
    ADD_FAILURE() << "decoded without a library";
  } catch (const RasterError& e) {
    EXPECT_STREQ(e.what(), "webp: library not available");
  }
}

TEST(WebpLibrary, LibraryWithoutTheFunctionsIsRefused) {
  // zlib loads fine (the program is linked with it) but is no libwebp; the
  // first library that loads is taken, so the real one after it is not tried.
  EXPECT_FALSE(WebpLibrary::Open(std::vector<std::string>{"libz.so.1"}).has_value());
  EXPECT_FALSE(WebpLibrary::Open(std::vector<std::string>{"libz.so.1", "libwebp.so.7"}).has_value());
}

TEST(WebpLibrary, SearchesOwnFolderBeforeSystemPath) {
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(WebpLibraryCandidates(),
            (std::vector<std::string>{own + "/libwebp.so.7", own + "/libwebp.so", "libwebp.so.7", "libwebp.so"}));
}

TEST(WebpLibrary, FoundOnTheSystemPath) {
  EXPECT_NE(ProcessWebpLibrary(), nullptr) << "libwebp.so.7 (Debian libwebp7) must be installed";
}

}  // namespace
}  // namespace qim

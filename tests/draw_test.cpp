#include "raster/draw.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "raster/bitmap.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

struct BlendCase {
  std::string name;
  TPixel d, s, expected;
};

void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.name; }

class BlendTest : public ::testing::TestWithParam<BlendCase> {};

TEST_P(BlendTest, MatchesWorkedValue) {
  const BlendCase& c = GetParam();
  EXPECT_EQ(BlendPixel(c.d, c.s), c.expected);
}

// Worked out by hand from the blend rules; pixels are (B, G, R, A).
INSTANTIATE_TEST_SUITE_P(
    Examples, BlendTest,
    ::testing::Values(
        BlendCase{"HalfWhiteOverBlack", {0, 0, 0, 255}, {255, 255, 255, 128}, {129, 129, 129, 255}},
        BlendCase{
            "QuarterBlackOverWhite", {255, 255, 255, 255}, {0, 0, 0, 64}, {191, 191, 191, 255}},
        BlendCase{"HalfBlueOverHalfRed", {0, 0, 255, 128}, {255, 0, 0, 128}, {170, 0, 85, 192}},
        BlendCase{"HalfRedOverWhite", {255, 255, 255, 255}, {0, 0, 255, 128}, {126, 126, 255, 255}},
        BlendCase{"TransparentSource", {1, 2, 3, 4}, {9, 9, 9, 0}, {1, 2, 3, 4}},
        BlendCase{"OpaqueSource", {1, 2, 3, 4}, {9, 8, 7, 255}, {9, 8, 7, 255}},
        BlendCase{"TransparentDestination", {1, 2, 3, 0}, {9, 8, 7, 10}, {9, 8, 7, 10}}),
    test::ParamName{});

TBitmap Filled(int w, int h, TPixel p) {
  TBitmap b = NewBlankBitmap(w, h);
  for (TPixel& q : b.Pixels()) q = p;
  return b;
}

TEST(DrawOver, KeyColourOfOpaqueSourceIsNeverDrawn) {
  TBitmap dest = Filled(2, 2, {10, 20, 30, 255});
  TBitmap src = Filled(2, 2, {0, 0, 0, 255});
  src.At(1, 0) = {200, 100, 50, 255};
  DrawOver(dest, 0, 0, src);
  EXPECT_EQ(dest.At(0, 0), (TPixel{10, 20, 30, 255}));
  EXPECT_EQ(dest.At(1, 0), (TPixel{200, 100, 50, 255}));
  EXPECT_EQ(dest.At(0, 1), (TPixel{10, 20, 30, 255}));
  EXPECT_EQ(dest.At(1, 1), (TPixel{10, 20, 30, 255}));
}

TEST(DrawOver, TransparentKeyHidesEveryTransparentPixel) {
  TBitmap dest = Filled(2, 1, {10, 20, 30, 255});
  TBitmap src = NewBlankBitmap(2, 1);
  src.At(0, 0) = {5, 5, 5, 0};  // transparent, other colour than the key
  DrawOver(dest, 0, 0, src);
  EXPECT_EQ(dest.At(0, 0), (TPixel{10, 20, 30, 255}));
}

TEST(DrawOver, AllTransparentSourceChangesNothingAfterLoadingRules) {
  TBitmap dest = Filled(3, 3, {10, 20, 30, 255});
  TBitmap src = NewBlankBitmap(3, 3);
  DrawOver(dest, 0, 0, src);
  for (TPixel p : dest.Pixels()) EXPECT_EQ(p, (TPixel{10, 20, 30, 255}));
}

TEST(DrawOver, AllTransparentSourceIsDrawnOpaqueExceptItsKey) {
  TBitmap dest = Filled(2, 1, {10, 20, 30, 255});
  TBitmap src = NewBlankBitmap(2, 1);
  src.At(1, 0) = {7, 8, 9, 0};
  DrawOver(dest, 0, 0, src);
  EXPECT_EQ(dest.At(0, 0), (TPixel{10, 20, 30, 255}));  // the key (0,0,0) made opaque
  EXPECT_EQ(dest.At(1, 0), (TPixel{7, 8, 9, 255}));
}

TEST(DrawOver, ClipsAtNegativeAndFarPositions) {
  TBitmap dest = Filled(4, 2, {0, 0, 0, 255});
  TBitmap src = NewBlankBitmap(6, 3);
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 3; ++y)
      src.At(x, y) = {static_cast<std::uint8_t>(x + 1), static_cast<std::uint8_t>(y + 1), 0, 255};
  src.At(0, 2) = {99, 99, 99, 255};  // key colour that appears nowhere else
  DrawOver(dest, -3, -1, src);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(dest.At(x, 0), (TPixel{static_cast<std::uint8_t>(x + 4), 2, 0, 255}));
    EXPECT_EQ(dest.At(x, 1), (TPixel{static_cast<std::uint8_t>(x + 4), 3, 0, 255}));
  }
  EXPECT_EQ(dest.At(3, 0), (TPixel{0, 0, 0, 255}));

  TBitmap untouched = Filled(2, 2, {1, 1, 1, 255});
  DrawOver(untouched, 2, 0, src);
  DrawOver(untouched, -6, 0, src);
  DrawOver(untouched, 0, 2147483647, src);
  DrawOver(untouched, -2147483647 - 1, -2147483647 - 1, src);
  for (TPixel p : untouched.Pixels()) EXPECT_EQ(p, (TPixel{1, 1, 1, 255}));
}

// Rows of a photo are opaque and take a path of their own, a few pixels at
// a time; every source alpha over them gives what BlendPixel gives, with a
// translucent key or a transparent one (which hides every transparent
// pixel) still not drawn, at any position within a row's width, and a row
// with one translucent pixel in it takes the general path.
TEST(DrawOver, OpaqueDestinationRowsBlendAsBlendPixelAtEveryAlpha) {
  constexpr int kWidth = 259;
  for (const TPixel key : {TPixel{1, 2, 3, 200}, TPixel{0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "key alpha " << int{key.A});
    TBitmap src = NewBlankBitmap(kWidth, 2);
    for (int x = 0; x < kWidth; ++x) {
      src.At(x, 0) = {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(255 - x),
                      static_cast<std::uint8_t>(x * 13 + 5), static_cast<std::uint8_t>(x)};
      src.At(x, 1) = src.At(kWidth - 1 - x, 0);
    }
    src.At(0, 1) = key;
    src.At(9, 0) = key;
    src.At(258, 0) = key;
    TBitmap dest = NewBlankBitmap(kWidth, 2);
    for (int x = 0; x < kWidth; ++x) {
      dest.At(x, 0) = {static_cast<std::uint8_t>(x * 31), static_cast<std::uint8_t>(x * 5 + 1),
                       static_cast<std::uint8_t>(250 - x / 2), 255};
      dest.At(x, 1) = dest.At(x, 0);
    }
    dest.At(100, 1).A = 90;
    TBitmap expected = NewBlankBitmap(kWidth, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const TPixel s = src.At(x, y);
        const bool hidden = s == key || (s.A == 0 && key.A == 0);
        expected.At(x, y) = hidden ? dest.At(x, y) : BlendPixel(dest.At(x, y), s);
      }
    }

    DrawOver(dest, 0, 0, src);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < kWidth; ++x) ASSERT_EQ(dest.At(x, y), expected.At(x, y)) << x << "," << y;
  }
}

TEST(FlattenOverWhite, MatchesDrawingOverAWhiteCanvas) {
  // Every blend branch, the key colour, and an all-transparent image.
  const std::vector<std::vector<TPixel>> images = {
      {{1, 2, 3, 255},
       {0, 0, 255, 128},
       {9, 9, 9, 0},
       {200, 100, 50, 1},
       {7, 7, 7, 254},
       {1, 2, 3, 255}},
      {{5, 5, 5, 0}, {6, 6, 6, 0}, {0, 0, 0, 0}, {8, 8, 8, 0}, {5, 5, 5, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 255},
       {10, 20, 30, 40},
       {0, 0, 0, 255},
       {0, 0, 0, 255},
       {90, 80, 70, 255},
       {0, 0, 0, 255}}};
  for (const auto& pixels : images) {
    TBitmap image = NewBlankBitmap(3, 2);
    std::copy(pixels.begin(), pixels.end(), image.Pixels().begin());
    TBitmap canvas = NewBlankBitmap(3, 2);
    FillWhite(canvas);
    DrawOver(canvas, 0, 0, image);
    FlattenOverWhite(image);
    EXPECT_TRUE(std::equal(canvas.Pixels().begin(), canvas.Pixels().end(), image.Pixels().begin()));
  }
}

// Rows of opaque pixels with one odd pixel at every position, so that it
// lands at each place of a block and in the tail: the key colour, a
// half-transparent and a transparent pixel, against BlendPixel over white.
TEST(FlattenOverWhite, OddPixelAtEveryPositionOfOpaqueRows) {
  const TPixel white{255, 255, 255, 255};
  const TPixel key{10, 20, 30, 255};
  const std::vector<TPixel> odd_ones = {key, {40, 50, 60, 128}, {0, 0, 0, 0}, {1, 2, 3, 254}};
  for (std::size_t count : {1u, 7u, 8u, 9u, 16u, 21u}) {
    for (std::size_t at = 0; at < count; ++at) {
      for (TPixel odd : odd_ones) {
        std::vector<TPixel> row(count);
        for (std::size_t i = 0; i < count; ++i)
          row[i] = {static_cast<std::uint8_t>(i), 200, static_cast<std::uint8_t>(255 - i), 255};
        row[at] = odd;
        std::vector<TPixel> expected(count);
        for (std::size_t i = 0; i < count; ++i)
          expected[i] = row[i] == key ? white : BlendPixel(white, row[i]);
        FlattenRowsOverWhite(row.data(), row.size(), key);
        EXPECT_EQ(row, expected) << "count " << count << ", odd pixel at " << at;
      }
    }
  }
}

TEST(Bitmap, BlankIsTransparentBlackAndFillWhiteIsOpaqueWhite) {
  TBitmap b = NewBlankBitmap(3, 2);
  ASSERT_EQ(b.PixelCount(), 6u);
  for (TPixel p : b.Pixels()) EXPECT_EQ(p, (TPixel{0, 0, 0, 0}));
  FillWhite(b);
  for (TPixel p : b.Pixels()) EXPECT_EQ(p, (TPixel{255, 255, 255, 255}));
}

TEST(Bitmap, NegativeSizesGiveEmptyAndOversizeFails) {
  EXPECT_TRUE(NewBlankBitmap(-5, 10).Empty());
  EXPECT_EQ(NewBlankBitmap(-5, 10).Width(), 0);
  EXPECT_EQ(NewBlankBitmap(0, 4).Height(), 4);
  EXPECT_TRUE(test::FailsWith([] { (void)NewBlankBitmap(65536, 32768); },  // 2^31 pixels
                              FailureKind::TooLarge, "bitmap too large"));
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Bitmap, BlankCanvasCostsMemoryOnlyWhereDrawn) {
  // A tiny file may declare a huge canvas (BMP RLE, GIF screens): the
  // canvas must not be committed before anything is drawn on it.
  const long before = ResidentKiB();
  TBitmap b = NewBlankBitmap(40000, 40000);  // 6.4 GB if it were touched
  b.At(39999, 39999) = {1, 2, 3, 4};
  EXPECT_EQ(b.At(20000, 20000), (TPixel{0, 0, 0, 0}));
  EXPECT_LT(ResidentKiB() - before, 64 * 1024);
}

// What the child reports through its exit status.
enum ChildVerdict : int { kOutOfMemory = 0, kAllocated = 1, kOtherFailure = 2 };

// In a child whose address space is held to at most 1 GiB, whatever the
// kernel's overcommit setting: a 3.6 GB bitmap (within the pixel limit)
// cannot be had there, and asking for it must fail as running out of memory.
TEST(Bitmap, FailedAllocationIsACleanFailure) {
#if defined(QIM_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    constexpr rlim_t kLimit = rlim_t{1} << 30;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kLimit) limit.rlim_cur = kLimit;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kOtherFailure);  // lowering cannot fail
    try {
      const TBitmap b = NewBlankBitmap(30000, 30000);
      ::_exit(kAllocated);
    } catch (const RasterError& e) {
      const bool as_expected =
          e.kind() == FailureKind::OutOfMemory && std::string(e.reason()) == "out of memory";
      ::_exit(as_expected ? kOutOfMemory : kOtherFailure);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOutOfMemory);
#endif
}

}  // namespace
}  // namespace qim

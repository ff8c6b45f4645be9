// The steps say what ran, so that a fast path that quietly switched itself
// off fails here and not only in a benchmark: the consumer's thread where
// the tuning allows it, one pass over the origin's rows.
#include <gtest/gtest.h>

#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/watermark.h"
#include "raster/bitmap.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/codecs/zlib_stream.h"
#include "tests/test_support.h"

namespace qim {
namespace {

// Over a megapixel, so that a helper pays under this machine's tuning.
TBitmap LargeImage() {
  TBitmap image = TBitmap::ForOverwrite(1200, 1000);
  for (std::int32_t y = 0; y < image.Height(); ++y)
    for (std::int32_t x = 0; x < image.Width(); ++x)
      image.Row(y)[x] = TPixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>(x ^ y), 255};
  return image;
}

TEST(PathsTaken, WatermarkRowsGoThroughTheRingWhereTheTuningAllowsIt) {
  const std::vector<std::uint8_t> origin = EncodeJpeg(LargeImage(), 90);
  struct Case {
    Tuning tuning;
    int helper_threads;
  } const cases[] = {{test::PlainTuning(), 0}, {test::HelpedTuning(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Describe(c.tuning));
    PathsTaken paths;
    Tuning tuning = c.tuning;
    tuning.paths = &paths;
    TBitmap mark = NewBlankBitmap(20, 20);
    const WatermarkOutcome got =
        WatermarkedJpeg("o.jpg", origin, std::move(mark), 0, 85, Limits(kMaxBitmapPixels, tuning));
    ASSERT_EQ(got.status, WatermarkStatus::Written);
    EXPECT_EQ(paths.row_passes, 1);
    EXPECT_EQ(paths.helper_threads, c.helper_threads);
  }
}

TEST(PathsTaken, LargeJpegToJpegFindsItsKeyInAPassOfItsOwn) {
  const std::vector<std::uint8_t> origin = EncodeJpeg(LargeImage(), 90);
  PathsTaken paths;
  Tuning tuning = test::PlainTuning();
  tuning.paths = &paths;
  ASSERT_EQ(FlattenedJpeg("o.jpg", origin, Limits(kMaxBitmapPixels, tuning)).status,
            PngToJpgStatus::Written);
  EXPECT_EQ(paths.key_searches, 1);
  EXPECT_EQ(paths.row_passes, 1);
}

// A large PNG's rows are inflated on a helper of their own where the tuning
// allows it and the key colour is known, or is guessed with no search to
// wait for; the judge, the ring's consumer and the split make three
// helpers. A transparent key colour makes every guess right.
TEST(PathsTaken, LargePngToJpgSplitsItsRowsWhereNoSearchIsWaitedFor) {
  TBitmap image = LargeImage();
  image.Row(image.Height() - 1)[0] = TPixel{1, 2, 3, 0};
  std::vector<std::uint8_t> bgra;
  for (const TPixel& p : image.Pixels()) bgra.insert(bgra.end(), {p.B, p.G, p.R, p.A});
  const std::vector<std::uint8_t> origin = test::MakeRgbaPng(1200, 1000, bgra);
  for (const KeyColourWay way : {KeyColourWay::kSearchFirst, KeyColourWay::kGuess}) {
    Tuning tuning = test::HelpedTuning();
    tuning.key_colour = way;
    PathsTaken paths;
    tuning.paths = &paths;
    SCOPED_TRACE(test::Describe(tuning));
    ASSERT_EQ(FlattenedJpeg("o.png", origin, Limits(kMaxBitmapPixels, tuning)).status,
              PngToJpgStatus::Written);
    EXPECT_EQ(paths.row_passes, 1);
    EXPECT_TRUE(paths.png_rows_split);
    EXPECT_EQ(paths.helper_threads, LenientRunsOnIsal() ? 3 : 2);
  }
}

// A small PNG in memory is decoded whole, its rows inflated by ISA-L once
// the walk has vouched for them under the machine's tuning, and by zlib
// under the plain one, with the same JPEG either way.
TEST(PathsTaken, SmallPngToJpgRowsComeFromIsalVouchedByTheWalk) {
  if (!LenientRunsOnIsal()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  std::vector<std::uint8_t> bgra;
  for (std::uint32_t y = 0; y < 90; ++y)
    for (std::uint32_t x = 0; x < 120; ++x)
      bgra.insert(bgra.end(), {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3),
                               static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x + y)});
  const std::vector<std::uint8_t> png = test::MakeRgbaPng(120, 90, bgra);
  // Helped as the machine is, with no judge below its size.
  Tuning helped = test::HelpedTuning();
  helped.helper_from_pixels = kHelperPixels;
  struct Case {
    Tuning tuning;
    PathsTaken::Rows rows;
    PathsTaken::Verdict verdict;
  } const cases[] = {
      {test::PlainTuning(), PathsTaken::Rows::kZlib, PathsTaken::Verdict::kNone},
      {helped, PathsTaken::Rows::kIsal, PathsTaken::Verdict::kWalk}};
  std::vector<std::vector<std::uint8_t>> jpegs;
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Describe(c.tuning));
    PathsTaken paths;
    Tuning tuning = c.tuning;
    tuning.paths = &paths;
    PngToJpgOutcome got = FlattenedJpeg("o.png", png, Limits(kMaxBitmapPixels, tuning));
    ASSERT_EQ(got.status, PngToJpgStatus::Written);
    EXPECT_EQ(paths.png_rows, c.rows);
    EXPECT_EQ(paths.png_verdict, c.verdict);
    jpegs.push_back(std::move(got.jpeg));
  }
  EXPECT_EQ(jpegs[0], jpegs[1]);
}

}  // namespace
}  // namespace qim

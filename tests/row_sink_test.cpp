// The row hand-over between decoders and what consumes their rows.
#include "raster/pipeline/row_sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "raster/raster_error.h"

namespace qim {
namespace {

// Alpha is 0 where x + y is a multiple of 3 and 200 elsewhere, while the third channel stays 7. A
// transparent pixel therefore keeps a colour, and clearing it shows: (1, 2) gives {1, 2, 7, 0},
// (1, 1) gives {1, 1, 7, 200}.
TPixel PixelAt(std::int32_t x, std::int32_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7,
          static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : 200)};
}

// Remembers every row and the batch sizes it was given.
class Recorder final : public RowConsumer {
 public:
  void Begin(std::int32_t width, std::int32_t height) override {
    // Kept because Consume is told only a row count and needs the width to know how many pixels
    // that is.
    width_ = width;
    ++begins;
    EXPECT_GT(height, 0);
  }
  void Consume(TPixel* rows, std::int32_t count) override {
    batches.push_back(count);
    // Reads the batch as count * width_ pixels with no gap between rows, and copies them so that
    // later checks don't depend on the caller's buffer.
    pixels.insert(pixels.end(), rows, rows + static_cast<std::size_t>(count) * static_cast<std::size_t>(width_));
  }
  int begins = 0;
  std::vector<std::int32_t> batches;
  std::vector<TPixel> pixels;

 private:
  std::int32_t width_ = 0;
};

// Plays the decoder: one Next for each row, all width pixels filled before the next call, and
// Finish once after the last row.
void WriteRows(RowSink& sink, std::int32_t width, std::int32_t height) {
  RowWriter writer(sink, width, height);
  for (std::int32_t y = 0; y < height; ++y) {
    TPixel* row = writer.Next();
    for (std::int32_t x = 0; x < width; ++x) row[x] = PixelAt(x, y);
  }
  writer.Finish();
}

TEST(RowWriter, HandsOnEveryRowInFullBatchesAndTheRestLast) {
  Recorder recorder;
  BatchedRows batched(recorder, 4 * 3 * sizeof(TPixel));  // 4 rows of 3 pixels
  WriteRows(batched, 3, 10);
  EXPECT_TRUE(batched.Complete());
  EXPECT_EQ(recorder.begins, 1);
  // Ten rows at four to a batch give 4 + 4 + 2, so only the last batch may be short.
  EXPECT_EQ(recorder.batches, (std::vector<std::int32_t>{4, 4, 2}));
  // Stops the test on a wrong count, since the loop below indexes up to 29.
  ASSERT_EQ(recorder.pixels.size(), 30u);
  for (std::int32_t y = 0; y < 10; ++y)
    for (std::int32_t x = 0; x < 3; ++x) EXPECT_EQ(recorder.pixels[static_cast<std::size_t>(y * 3 + x)], PixelAt(x, y));
}

TEST(CollectedBitmap, GathersRowsAndTakesWholeImagesAsTheyAre) {
  CollectedBitmap collected;
  WriteRows(collected, 5, 3);
  const TBitmap b = collected.Take();
  EXPECT_EQ(b.At(4, 2), PixelAt(4, 2));

  TBitmap whole = NewBlankBitmap(2, 2);
  whole.At(1, 1) = PixelAt(1, 1);
  // Noted before the move, because whole no longer owns its pixels afterwards.
  const TPixel* storage = whole.Row(0);
  CollectedBitmap adopting;
  HandOutRows(std::move(whole), adopting);
  const TBitmap adopted = adopting.Take();
  EXPECT_EQ(adopted.Row(0), storage);  // no copy
  EXPECT_EQ(adopted.At(1, 1), PixelAt(1, 1));
}

TEST(LoadedRows, ClearsTransparentPixelsUnlessTheFormatIsAlwaysOpaque) {
  for (const bool opaque : {false, true}) {
    Recorder recorder;
    BatchedRows batched(recorder, 2 * 4 * sizeof(TPixel));  // 2 rows of 4 pixels
    LoadedRows loaded(batched, opaque);
    WriteRows(loaded, 4, 3);
    loaded.CheckComplete();
    for (std::int32_t y = 0; y < 3; ++y)
      for (std::int32_t x = 0; x < 4; ++x) {
        // Three rows in batches of two leave one over, so the last row can be read here only if
        // the short batch was handed on as well.
        const TPixel p = recorder.pixels[static_cast<std::size_t>(y * 4 + x)];
        const TPixel made = PixelAt(x, y);
        // Pixel (1, 2) is expected as all zeros when opaque is false and as {1, 2, 7, 0} when it
        // is true.
        const TPixel expected = made.A == 0 && !opaque ? TPixel{0, 0, 0, 0} : made;
        EXPECT_EQ(p, expected);
      }
  }
}

TEST(LoadedRows, HoldsDecodersToTheProtocol) {
  Recorder recorder;
  {
    BatchedRows batched(recorder);
    LoadedRows loaded(batched, false);
    EXPECT_THROW(loaded.Start(0, 5), InternalError);
  }
  {
    BatchedRows batched(recorder);
    LoadedRows loaded(batched, false);
    loaded.Start(2, 2);
    (void)loaded.Buffer();
    loaded.Commit(1);
    // The failed check must leave the sink usable, as the same image goes on below.
    EXPECT_THROW(loaded.CheckComplete(), InternalError);  // a row short
    (void)loaded.Buffer();
    EXPECT_THROW(loaded.Commit(2), InternalError);  // only one row was left
  }
  {
    BatchedRows batched(recorder);
    LoadedRows loaded(batched, false);
    loaded.Start(1, 1);
    (void)loaded.Buffer();
    loaded.Commit(1);
    loaded.CheckComplete();
    EXPECT_THROW((void)loaded.Buffer(), InternalError);  // past the last row
    // A finished image doesn't free the sink for another: a second Start is refused.
    EXPECT_THROW(loaded.Start(1, 1), InternalError);
  }
}

}  // namespace
}  // namespace qim

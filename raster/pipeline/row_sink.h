#pragma once
// An image on its way from a decoder to what consumes it: rows top to
// bottom, a batch at a time, so that no step holds the whole image unless
// its format or its rule needs it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/bitmap.h"

namespace qim {

// Rows go from one step to the next in batches of about this many bytes,
// whatever the image's shape: a wide image's batch is a row or a few, a
// narrow one's many thousands, so that what a hand-over costs of its own is
// paid per this much of the image and never per row. Within a few batches
// of 4096 pixels a row, it stays in the cache between the steps.
inline constexpr std::size_t kHandOverBytes = std::size_t{256} << 10;

// The rows of an image `width` wide that make a batch of about
// `batch_bytes`: at least 1 and at most `height`.
[[nodiscard]] std::int32_t RowsPerBatch(std::size_t batch_bytes, std::int32_t width,
                                        std::int32_t height);

// `rows` rows of the image's width, one after the other.
struct RowBatch {
  TPixel* pixels = nullptr;
  std::int32_t rows = 0;
};

// What a decoder hands its rows to. It calls Start once with the image's
// size, each side at least 1 and already held to its limits; then, until
// every row has been given, it asks for room with Buffer, fills rows from
// the top of it and hands them over with Commit. A decoder that fails
// throws at any point; rows it has not committed are never seen. A sink may
// stop a pass early by giving no room: the decoder then returns at once,
// without error, and says nothing more about the image.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Start(std::int32_t width, std::int32_t height) = 0;
  // Room for at least one row and never more than are still to come; none
  // (rows == 0) where the pass is to stop.
  [[nodiscard]] virtual RowBatch Buffer() = 0;
  // The first `rows` rows of the last Buffer, 1 <= rows <= its size, are
  // the image's next rows.
  virtual void Commit(std::int32_t rows) = 0;
  // Offered instead of Start by a decoder that made its image whole: a sink
  // that keeps whole images takes it and nothing else follows. The default
  // declines, and the rows are handed out as usual.
  virtual bool Adopt(TBitmap& whole);
  // Whether the decoder may spend a helper thread of its own to bring the
  // rows sooner, as its consumer says (RowConsumer::RowsMayHurry).
  [[nodiscard]] virtual bool RowsMayHurry() const { return true; }
};

// What works on rows in place: they are the consumer's to change until
// Consume returns. Begin comes before the first row of each pass over the
// image; there is one pass unless the consumer asks for the rows again.
class RowConsumer {
 public:
  virtual ~RowConsumer() = default;
  virtual void Begin(std::int32_t width, std::int32_t height) = 0;
  virtual void Consume(TPixel* rows, std::int32_t count) = 0;
  // Whether the rest of this pass is of no use, because the consumer will
  // need every row again from the top: the pass then stops at its next
  // batch. Asked on the decoder's thread while Consume may be running on
  // another.
  [[nodiscard]] virtual bool WantsRowsAgain() const noexcept { return false; }
  // Whether the rows of this pass would only be counted, because a step
  // after them has already failed. Asked once Begin has returned, on the
  // thread that called it.
  [[nodiscard]] virtual bool Idle() const noexcept { return false; }
  // Whether rows brought sooner are of use: not while the consumer guesses
  // at what a search beside the rows has yet to tell it, which rows that
  // came sooner would overtake. Asked on the decoder's thread while Consume
  // may be running on another.
  [[nodiscard]] virtual bool RowsMayHurry() const noexcept { return true; }
};

// The decoder-side help for formats that make one row at a time: the next
// row's pixels, handed on in batches.
class RowWriter {
 public:
  // Starts `sink` with the size.
  RowWriter(RowSink& sink, std::int32_t width, std::int32_t height);
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Where the next row goes; it is handed over by the next call to Next or
  // by Finish. Null where the sink stops the pass: the decoder returns.
  [[nodiscard]] TPixel* Next();
  // Hands over the last rows; call once after the last row.
  void Finish();
  // As the sink says.
  [[nodiscard]] bool RowsMayHurry() const { return sink_.RowsMayHurry(); }

 private:
  RowSink& sink_;
  std::size_t width_;
  RowBatch batch_{};
  std::int32_t filled_ = 0;
  bool pending_ = false;  // Next gave out a row that is not yet counted
};

// A whole image handed to `sink`: adopted when the sink takes whole images,
// else copied out row batch by row batch.
void HandOutRows(TBitmap whole, RowSink& sink);

// Collects the rows into a bitmap: rows are decoded straight into it.
class CollectedBitmap final : public RowSink {
 public:
  void Start(std::int32_t width, std::int32_t height) override;
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override;
  bool Adopt(TBitmap& whole) override;

  // The image, once every row has come.
  [[nodiscard]] TBitmap Take();

 private:
  TBitmap bitmap_;
  std::int32_t filled_ = 0;
};

// Batches of rows in its own buffer, each handed to a consumer as it is
// committed: one thread, every row touched while it is in the cache.
class BatchedRows final : public RowSink {
 public:
  explicit BatchedRows(RowConsumer& consumer, std::size_t batch_bytes = kHandOverBytes);

  void Start(std::int32_t width, std::int32_t height) override;
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override;

  // Every row has come.
  [[nodiscard]] bool Complete() const { return started_ && given_ == height_; }

 private:
  RowConsumer& consumer_;
  std::size_t batch_bytes_;
  std::int32_t batch_rows_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t given_ = 0;
  bool started_ = false;
  std::vector<TPixel> buffer_;
};

// What the loader puts between a decoder and every sink: it holds the
// decoder to the protocol (one Start with sides of at least 1, never more
// rows than the height, every row in the end unless the sink stopped the
// pass) and clears each fully transparent pixel to (0, 0, 0, 0) unless the
// format is always opaque.
class LoadedRows final : public RowSink {
 public:
  LoadedRows(RowSink& next, bool always_opaque);

  void Start(std::int32_t width, std::int32_t height) override;
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override;
  bool Adopt(TBitmap& whole) override;
  [[nodiscard]] bool RowsMayHurry() const override { return next_.RowsMayHurry(); }

  // Fails (InternalError) unless the decoder gave its whole image, or as
  // much of it as the sink took before it stopped the pass.
  void CheckComplete() const;

 private:
  RowSink& next_;
  bool always_opaque_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t given_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  RowBatch last_{};
};

// Every fully transparent pixel of `pixels` becomes (0, 0, 0, 0).
void ClearTransparentColours(TPixel* pixels, std::size_t count);

}  // namespace qim

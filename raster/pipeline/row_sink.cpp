/*
 * Moves image rows from their producer to their user in batches. The cycle is the same throughout:
 * Start gives the size, Buffer lends room and Commit passes on the rows written there, until the
 * height is reached or Buffer returns no rows. RowWriter and HandOutRows drive the cycle; the
 * sinks answer it by keeping the rows, giving them to a consumer, or checking them and forwarding
 * them to another sink. A finished bitmap can bypass the cycle through Adopt.
 */
#include "raster/pipeline/row_sink.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

std::size_t PixelsIn(std::int32_t rows, std::int32_t width) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
}

// A pixel as one 32-bit word has its alpha in the top byte, so "transparent
// but coloured" is a word in 1..0xFFFFFF. The scan is a branch-free
// reduction the compiler vectorises; most blocks of most images need no
// change at all.
bool HasColouredTransparentPixel(const TPixel* p, std::size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  unsigned found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * i, 4);
    // Subtracting 1 folds both bounds into one unsigned compare: 0 wraps to 0xFFFFFFFF and fails,
    // 1 and 0xFFFFFF pass as 0 and 0xFFFFFE, and 0x1000000 becomes 0xFFFFFF and fails.
    found |= (word - 1u) < 0xFFFFFFu;
  }
  return found != 0;
}

}  // namespace

std::int32_t RowsPerBatch(std::size_t batch_bytes, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1) throw InternalError("batch of an empty image");
  const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(TPixel);
  // With 262144 bytes and 4-byte pixels, a width of 4096 gives 16 rows. A width of 100000 divides
  // to 0 and is raised to 1, so a batch can exceed batch_bytes.
  return static_cast<std::int32_t>(
      std::clamp<std::size_t>(batch_bytes / row_bytes, 1, static_cast<std::size_t>(height)));
}

bool RowSink::Adopt(TBitmap&) { return false; }

// Only blocks that hold a coloured transparent pixel are written, so the
// untouched parts of a large blank canvas stay unallocated.
void ClearTransparentColours(TPixel* pixels, std::size_t count) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::size_t n = std::min(kBlock, count - start);
    TPixel* block = pixels + start;
    if (!HasColouredTransparentPixel(block, n)) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (block[i].A == 0) block[i] = TPixel{0, 0, 0, 0};
  }
}

RowWriter::RowWriter(RowSink& sink, std::int32_t width, std::int32_t height)
    : sink_(sink), width_(static_cast<std::size_t>(width)) {
  sink_.Start(width, height);
}

TPixel* RowWriter::Next() {
  // The row given out last time counts as written only now. With a batch of 3 rows, the fourth
  // call brings filled_ to 3, commits them and asks for new room.
  if (pending_) ++filled_;
  if (batch_.pixels == nullptr || filled_ == batch_.rows) {
    if (filled_ > 0) sink_.Commit(filled_);
    filled_ = 0;
    batch_ = sink_.Buffer();
    if (batch_.rows == 0) {
      // Leaves nothing pending or filled, so a Finish after the stop commits nothing.
      batch_ = {};
      pending_ = false;
      return nullptr;
    }
  }
  pending_ = true;
  return batch_.pixels + static_cast<std::size_t>(filled_) * width_;
}

void RowWriter::Finish() {
  if (pending_) ++filled_;
  pending_ = false;
  if (filled_ > 0) sink_.Commit(filled_);
  filled_ = 0;
  batch_ = {};
}

void HandOutRows(TBitmap whole, RowSink& sink) {
  // Once adopted, the bitmap's contents may have been moved away, so nothing here reads it
  // afterwards.
  if (sink.Adopt(whole)) return;
  const std::int32_t width = whole.Width();
  const std::int32_t height = whole.Height();
  sink.Start(width, height);
  std::int32_t y = 0;
  while (y < height) {
    const RowBatch room = sink.Buffer();
    if (room.rows == 0) return;
    const std::int32_t rows = std::min(room.rows, height - y);
    std::memcpy(room.pixels, whole.Row(y), PixelsIn(rows, width) * sizeof(TPixel));
    sink.Commit(rows);
    y += rows;
  }
}

void CollectedBitmap::Start(std::int32_t width, std::int32_t height) {
  bitmap_ = TBitmap::ForOverwrite(width, height);
  filled_ = 0;
}

RowBatch CollectedBitmap::Buffer() {
  // Offers all the rows still missing; a caller that commits fewer is given the row right after
  // them next time.
  return {bitmap_.Row(filled_), bitmap_.Height() - filled_};
}

void CollectedBitmap::Commit(std::int32_t rows) { filled_ += rows; }

bool CollectedBitmap::Adopt(TBitmap& whole) {
  bitmap_ = std::move(whole);
  filled_ = bitmap_.Height();
  return true;
}

TBitmap CollectedBitmap::Take() {
  if (bitmap_.Empty() || filled_ != bitmap_.Height())
    throw InternalError("rows missing from a collected bitmap");
  filled_ = 0;
  return std::move(bitmap_);
}

BatchedRows::BatchedRows(RowConsumer& consumer, std::size_t batch_bytes)
    : consumer_(consumer), batch_bytes_(batch_bytes) {}

void BatchedRows::Start(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  given_ = 0;
  started_ = true;
  consumer_.Begin(width, height);
  batch_rows_ = RowsPerBatch(batch_bytes_, width, height);
  buffer_.resize(PixelsIn(batch_rows_, width));
}

RowBatch BatchedRows::Buffer() {
  // The same memory is lent each time, which works because Consume has returned before the next
  // batch is written.
  return {buffer_.data(), std::min(batch_rows_, height_ - given_)};
}

void BatchedRows::Commit(std::int32_t rows) {
  given_ += rows;
  consumer_.Consume(buffer_.data(), rows);
}

LoadedRows::LoadedRows(RowSink& next, bool always_opaque)
    : next_(next), always_opaque_(always_opaque) {}

void LoadedRows::Start(std::int32_t width, std::int32_t height) {
  if (started_) throw InternalError("decoder started twice");
  if (width < 1 || height < 1) throw InternalError("decoder gave an empty image");
  started_ = true;
  width_ = width;
  height_ = height;
  next_.Start(width, height);
}

RowBatch LoadedRows::Buffer() {
  if (!started_ || given_ == height_ || stopped_)
    throw InternalError("decoder asked for rows past its image");
  last_ = next_.Buffer();
  if (last_.rows == 0) {
    stopped_ = true;
    return {};
  }
  last_.rows = std::min(last_.rows, height_ - given_);
  if (last_.pixels == nullptr || last_.rows < 1) throw InternalError("sink gave no room");
  return last_;
}

void LoadedRows::Commit(std::int32_t rows) {
  if (rows < 1 || rows > last_.rows) throw InternalError("decoder committed rows it was not given");
  // Done before the rows are forwarded, since after next_.Commit a consumer on another thread may
  // already be working on them.
  if (!always_opaque_) ClearTransparentColours(last_.pixels, PixelsIn(rows, width_));
  given_ += rows;
  // Without a new Buffer, a second Commit now meets a limit of 0 rows and throws.
  last_ = {};
  next_.Commit(rows);
}

bool LoadedRows::Adopt(TBitmap& whole) {
  if (started_) throw InternalError("decoder started twice");
  if (whole.Empty()) throw InternalError("decoder gave an empty image");
  // Cleared before it is offered: declined, its rows come back through
  // Commit, where clearing them again changes nothing.
  if (!always_opaque_) ClearTransparentColours(whole.Pixels().data(), whole.PixelCount());
  // A refusal leaves started_ false, so the Start that HandOutRows then makes is accepted.
  if (!next_.Adopt(whole)) return false;
  started_ = true;
  width_ = whole.Width();
  height_ = whole.Height();
  given_ = height_;
  return true;
}

void LoadedRows::CheckComplete() const {
  if (!started_ || (given_ != height_ && !stopped_))
    throw InternalError("decoder gave too few rows");
}

}  // namespace qim

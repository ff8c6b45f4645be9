#include "raster/pipeline/overlapped_rows.h"

#include <algorithm>
#include <new>

#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// A slot per batch at most: a small image needs no more ring than itself.
int SlotsFor(int slots, std::int32_t slot_rows, std::int32_t height) {
  const std::int32_t batches = height / slot_rows + (height % slot_rows != 0 ? 1 : 0);
  return std::min(slots, batches);
}

}  // namespace


OverlappedRows::OverlappedRows(RowConsumer& consumer, std::size_t batch_bytes, int slots)
    : consumer_(consumer), batch_bytes_(batch_bytes), slots_(std::max(slots, 1)) {}

OverlappedRows::~OverlappedRows() { Stop(true); }

void OverlappedRows::Start(std::int32_t width, std::int32_t height) {
  if (started_ || stopped_) throw InternalError("sink started twice or after it stopped");
  if (width < 1 || height < 1) throw InternalError("sink started with an empty image");
  started_ = true;
  width_ = width;
  height_ = height;
  consumer_.Begin(width, height);
  slot_rows_ = RowsPerBatch(batch_bytes_, width, height);
  // Rows that are only counted gain nothing from a thread of their own.
  if (!consumer_.Idle()) StartThread();
  if (!thread_.Running()) {
    // The rows are consumed as they come, from one slot, as BatchedRows
    // would, and the job's outcome stays the same.
    on_one_thread_ = true;
    ring_slots_ = 1;
    ring_ = std::make_unique_for_overwrite<TPixel[]>(
        static_cast<std::size_t>(slot_rows_) * static_cast<std::size_t>(width));
    rows_in_slot_.assign(1, 0);
  }
}

// The ring and the thread, where the process can spare both; else neither.
void OverlappedRows::StartThread() {
  const int slots = SlotsFor(slots_, slot_rows_, height_);
  const std::uint64_t pixels = CheckedMul(
      CheckedMul(static_cast<std::uint64_t>(slot_rows_), static_cast<std::uint64_t>(width_)),
      static_cast<std::uint64_t>(slots));
  const std::uint64_t bytes = CheckedMul(pixels, sizeof(TPixel));
  if (!HelperMayTake(CheckedAdd(bytes, kHelperStackBytes))) return;
  try {
    ring_ = std::make_unique_for_overwrite<TPixel[]>(static_cast<std::size_t>(pixels));
  } catch (const std::bad_alloc&) {
    return;
  }
  ring_slots_ = slots;
  rows_in_slot_.assign(static_cast<std::size_t>(slots), 0);
  if (!thread_.Start([this] { ConsumeBatches(); })) ring_.reset();
}

TPixel* OverlappedRows::Slot(std::uint64_t index) const {
  const std::size_t slot = static_cast<std::size_t>(index % static_cast<std::uint64_t>(ring_slots_));
  return ring_.get() + slot * static_cast<std::size_t>(slot_rows_) * static_cast<std::size_t>(width_);
}

RowBatch OverlappedRows::Buffer() {
  if (!started_ || stopped_ || committed_rows_ == height_)
    throw InternalError("rows asked for past the image");
  const auto ring_slots = static_cast<std::uint64_t>(ring_slots_);
  std::unique_lock lock(lock_);
  slot_freed_.wait(lock, [&] { return committed_ - released_ < ring_slots; });
  const std::uint64_t next = committed_;
  lock.unlock();
  offered_rows_ = std::min(slot_rows_, height_ - committed_rows_);
  return {Slot(next), offered_rows_};
}

// Only the decoder moves `committed_`, so it reads it without the lock.
void OverlappedRows::Commit(std::int32_t rows) {
  if (rows < 1 || rows > offered_rows_) throw InternalError("rows committed that were not given");
  offered_rows_ = 0;
  committed_rows_ += rows;
  const std::uint64_t index = committed_;
  rows_in_slot_[static_cast<std::size_t>(index % static_cast<std::uint64_t>(ring_slots_))] = rows;
  if (on_one_thread_) ConsumeOne(index);
  {
    const std::lock_guard hold(lock_);
    committed_ = index + 1;
    if (on_one_thread_) released_ = index + 1;
  }
  slot_filled_.notify_one();
}

void OverlappedRows::Finish() {
  Stop(false);
  if (failure_) std::rethrow_exception(failure_);
  if (!started_ || committed_rows_ != height_) throw InternalError("rows missing from the ring");
}

void OverlappedRows::Abandon() { Stop(true); }

void OverlappedRows::Stop(bool abandon) {
  if (stopped_) return;
  stopped_ = true;
  {
    const std::lock_guard hold(lock_);
    (abandon ? abandoned_ : finishing_) = true;
  }
  slot_filled_.notify_one();
  thread_.Join();
}

// Once the consumer has failed, the slots still come and go, so that the
// decoder runs to its end and a fault of the image is found as it would be.
void OverlappedRows::ConsumeOne(std::uint64_t index) noexcept {
  if (failure_) return;
  try {
    consumer_.Consume(Slot(index),
                      rows_in_slot_[static_cast<std::size_t>(index % static_cast<std::uint64_t>(ring_slots_))]);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void OverlappedRows::ConsumeBatches() noexcept {
  for (std::uint64_t next = 0;; ++next) {
    {
      std::unique_lock lock(lock_);
      slot_filled_.wait(lock, [&] { return committed_ > next || finishing_ || abandoned_; });
      if (abandoned_ || committed_ == next) return;
    }
    ConsumeOne(next);
    {
      const std::lock_guard hold(lock_);
      released_ = next + 1;
    }
    slot_freed_.notify_one();
  }
}

}  // namespace qim

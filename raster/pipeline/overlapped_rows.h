#pragma once
// Decoding and consuming at the same time: the decoder fills ring slots on
// its own thread while a second thread consumes the slots already filled.
// A large JPEG spends about as long being decoded as being encoded again,
// so the two halves of a job can almost halve its time; on one CPU, or for
// a small image, the thread costs more than it saves (OverlapPays in
// decode_pass.h). A slot holds one batch, sized by bytes (kHandOverBytes),
// so that the hand-overs of a tall narrow image are as few as those of a
// square one.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "raster/pipeline/helper_thread.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

// A RowSink whose consumer runs on a thread of its own. The consumer sees
// exactly the batches BatchedRows would give it, each once and in order;
// Begin runs on the caller's thread inside Start, Consume on the consumer
// thread. A consumer that is Idle once it has begun gets no thread, nor
// does one whose ring or thread the process cannot spare (HelperThread):
// its batches are then consumed on the caller's thread as they come.
//
// After the decoder returns, the owner calls Finish, which waits for the
// last row and rethrows what the consumer threw. When the decoder throws,
// the owner calls Abandon (the destructor does it for an owner that did
// not): the rows still in the ring are never consumed.
class OverlappedRows final : public RowSink {
 public:
  static constexpr int kDefaultSlots = 4;

  explicit OverlappedRows(RowConsumer& consumer, std::size_t batch_bytes = kHandOverBytes,
                          int slots = kDefaultSlots);
  ~OverlappedRows() override;
  OverlappedRows(const OverlappedRows&) = delete;
  OverlappedRows& operator=(const OverlappedRows&) = delete;

  void Start(std::int32_t width, std::int32_t height) override;
  // A free slot; waits while the consumer still holds every one.
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override;

  void Finish();
  void Abandon();

  // The rows one slot holds, once started.
  [[nodiscard]] std::int32_t SlotRows() const { return slot_rows_; }
  // Whether the consumer runs on a thread of its own, once started.
  [[nodiscard]] bool OnTwoThreads() const { return started_ && !on_one_thread_; }

 private:
  void StartThread();
  TPixel* Slot(std::uint64_t index) const;
  void ConsumeBatches() noexcept;
  void ConsumeOne(std::uint64_t index) noexcept;
  void Stop(bool abandon);

  RowConsumer& consumer_;
  std::size_t batch_bytes_;
  int slots_;

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t slot_rows_ = 0;
  int ring_slots_ = 0;
  std::unique_ptr<TPixel[]> ring_;
  std::vector<std::int32_t> rows_in_slot_;
  bool started_ = false;
  bool on_one_thread_ = false;  // no thread was started
  bool stopped_ = false;

  // Decoder side only.
  std::int32_t committed_rows_ = 0;
  std::int32_t offered_rows_ = 0;  // the size of the last Buffer

  // Batches handed over and batches given back, counted from the start,
  // and how the owner ended: all under `lock_`. The decoder waits on
  // `slot_freed_` for a free slot, the consumer on `slot_filled_` for a
  // batch or the end.
  std::mutex lock_;
  std::condition_variable slot_filled_;
  std::condition_variable slot_freed_;
  std::uint64_t committed_ = 0;
  std::uint64_t released_ = 0;
  bool finishing_ = false;
  bool abandoned_ = false;

  // Written by the consumer thread only, read after it has been joined.
  std::exception_ptr failure_;

  HelperThread thread_;  // last: it stops before anything above goes
};

}  // namespace qim

#include "raster/pipeline/decode_pass.h"

#include <exception>
#include <utility>

#include "raster/raster_error.h"

namespace qim {
namespace {

// One thread or two, settled when the decoder knows the image's size.
class RowsToConsumer final : public RowSink {
 public:
  RowsToConsumer(RowConsumer& consumer, const Tuning& tuning)
      : consumer_(consumer), tuning_(tuning) {}

  void Start(std::int32_t width, std::int32_t height) override {
    if (OverlapPays(tuning_, width, height)) {
      active_ = &overlapped_.emplace(consumer_);
    } else {
      active_ = &batched_.emplace(consumer_);
    }
    active_->Start(width, height);
    if (tuning_.paths != nullptr && overlapped_ && overlapped_->OnTwoThreads())
      ++tuning_.paths->helper_threads;
  }
  RowBatch Buffer() override {
    if (consumer_.WantsRowsAgain()) {
      stopped_ = true;
      return {};
    }
    return active_->Buffer();
  }
  void Commit(std::int32_t rows) override { active_->Commit(rows); }

  // Whether the pass was stopped for the consumer.
  [[nodiscard]] bool Stopped() const { return stopped_; }

  void Finish() {
    if (overlapped_) overlapped_->Finish();
  }
  void Abandon() noexcept {
    if (overlapped_) overlapped_->Abandon();
  }

 private:
  RowConsumer& consumer_;
  const Tuning& tuning_;
  std::optional<BatchedRows> batched_;
  std::optional<OverlappedRows> overlapped_;
  RowSink* active_ = nullptr;
  bool stopped_ = false;
};

}  // namespace

bool OverlapPays(const Tuning& tuning, std::int32_t width, std::int32_t height) {
  if (!tuning.overlap || width < 1 || height < 1) return false;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >=
         tuning.helper_from_pixels;
}

bool DecodeIntoConsumer(const RowDecoder& decode, RowConsumer& consumer, const Tuning& tuning) {
  const DecodedPass pass = DecodePass(decode, consumer, tuning);
  if (pass == DecodedPass::kWantedAgain) throw InternalError("rows wanted again");
  return pass == DecodedPass::kLoaded;
}

DecodedPass DecodePass(const RowDecoder& decode, RowConsumer& consumer, const Tuning& tuning) {
  if (tuning.paths != nullptr) ++tuning.paths->row_passes;
  RowsToConsumer sink(consumer, tuning);
  DecodedPass pass = DecodedPass::kLoaded;
  try {
    decode(sink);
  } catch (const std::exception&) {
    pass = DecodedPass::kNotLoaded;
  }
  if (pass == DecodedPass::kLoaded && sink.Stopped()) pass = DecodedPass::kWantedAgain;
  if (pass != DecodedPass::kLoaded) {
    sink.Abandon();
    return pass;
  }
  sink.Finish();
  return pass;
}

void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, const Tuning& tuning) {
  RowsToConsumer sink(consumer, tuning);
  HandOutRows(std::move(whole), sink);
  sink.Finish();
}

}  // namespace qim

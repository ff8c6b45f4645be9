#include "raster/pipeline/decode_pass.h"

#include <exception>
#include <utility>

#include "raster/raster_error.h"

namespace qim {
namespace {

// One thread or two, settled when the decoder knows the image's size.
class RowsToConsumer final : public RowSink {
 public:
  RowsToConsumer(RowConsumer& consumer, Overlap overlap) : consumer_(consumer), overlap_(overlap) {}

  void Start(std::int32_t width, std::int32_t height) override {
    const bool two = overlap_ == Overlap::Always ||
                     (overlap_ == Overlap::Auto && OverlapPays(width, height));
    if (two) {
      active_ = &overlapped_.emplace(consumer_);
    } else {
      active_ = &batched_.emplace(consumer_);
    }
    active_->Start(width, height);
  }
  RowBatch Buffer() override {
    if (consumer_.WantsRowsAgain()) throw RowsWantedAgain{};
    return active_->Buffer();
  }
  void Commit(std::int32_t rows) override { active_->Commit(rows); }

  void Finish() {
    if (overlapped_) overlapped_->Finish();
  }
  void Abandon() noexcept {
    if (overlapped_) overlapped_->Abandon();
  }

 private:
  RowConsumer& consumer_;
  Overlap overlap_;
  std::optional<BatchedRows> batched_;
  std::optional<OverlappedRows> overlapped_;
  RowSink* active_ = nullptr;
};

}  // namespace

bool DecodeIntoConsumer(const RowDecoder& decode, RowConsumer& consumer, Overlap overlap) {
  const DecodedPass pass = DecodePass(decode, consumer, overlap);
  if (pass == DecodedPass::kWantedAgain) throw InternalError("rows wanted again");
  return pass == DecodedPass::kLoaded;
}

DecodedPass DecodePass(const RowDecoder& decode, RowConsumer& consumer, Overlap overlap) {
  RowsToConsumer sink(consumer, overlap);
  DecodedPass pass = DecodedPass::kLoaded;
  try {
    decode(sink);
  } catch (const std::exception&) {
    pass = DecodedPass::kNotLoaded;
  } catch (const RowsWantedAgain&) {
    pass = DecodedPass::kWantedAgain;
  }
  if (pass != DecodedPass::kLoaded) {
    sink.Abandon();
    return pass;
  }
  sink.Finish();
  return pass;
}

void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, Overlap overlap) {
  RowsToConsumer sink(consumer, overlap);
  HandOutRows(std::move(whole), sink);
  sink.Finish();
}

}  // namespace qim

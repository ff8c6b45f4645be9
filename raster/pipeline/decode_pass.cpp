/*
 * Connects a decoder's rows to a consumer and reports how the pass ended. Start chooses one of two
 * inner sinks, and Buffer and Commit go through that choice, so Start must come first. If Buffer
 * refuses room, stopped_ carries that to End.
 */
#include "raster/pipeline/decode_pass.h"

#include <exception>
#include <utility>

#include "raster/raster_error.h"

namespace qim {

void PassSink::Start(std::int32_t width, std::int32_t height) {
  if (OverlapPays(tuning_, width, height)) {
    active_ = &overlapped_.emplace(consumer_);
  } else {
    active_ = &batched_.emplace(consumer_);
  }
  active_->Start(width, height);
  if (tuning_.paths != nullptr && overlapped_ && overlapped_->OnTwoThreads())
    ++tuning_.paths->helper_threads;
}

RowBatch PassSink::Buffer() {
  if (consumer_.WantsRowsAgain()) {
    stopped_ = true;
    return {};
  }
  return active_->Buffer();
}

DecodedPass PassSink::End(bool loaded) {
  // A failed load outranks a stop, so a decoder that throws after being refused room still gives
  // kNotLoaded.
  const DecodedPass pass = !loaded    ? DecodedPass::kNotLoaded
                           : stopped_ ? DecodedPass::kWantedAgain
                                      : DecodedPass::kLoaded;
  if (overlapped_) {
    if (pass == DecodedPass::kLoaded) {
      overlapped_->Finish();
    } else {
      overlapped_->Abandon();
    }
  }
  return pass;
}

bool OverlapPays(const Tuning& tuning, std::int32_t width, std::int32_t height) {
  if (!tuning.overlap || width < 1 || height < 1) return false;
  // Widened before multiplying: 70000 by 70000 is 4.9 billion pixels, more than 32 bits hold.
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >=
         tuning.helper_from_pixels;
}

bool LoadedInOnePass(DecodedPass pass) {
  if (pass == DecodedPass::kWantedAgain) throw InternalError("rows wanted again");
  return pass == DecodedPass::kLoaded;
}

void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, const Tuning& tuning) {
  PassSink sink(consumer, tuning);
  HandOutRows(std::move(whole), sink);
  (void)sink.End(true);
}

}  // namespace qim

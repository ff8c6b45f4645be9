#pragma once
// Running an origin's decoder into a consumer of its rows, on one thread or
// two: one pass over the rows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/codecs/formats.h"
#include "raster/files/job_output.h"
#include "raster/limits.h"
#include "raster/pipeline/overlapped_rows.h"
#include "raster/pipeline/row_sink.h"
#include "raster/tuning.h"

namespace qim {

// Whether the consumer of an image's rows runs on a thread of its own: where
// the tuning lets it and the image is large enough for the thread to pay.
// The output is the same either way.
[[nodiscard]] bool OverlapPays(const Tuning& tuning, std::int32_t width, std::int32_t height);

// Runs `decode` into `consumer`. False when the origin does not load,
// which is found only at its end: every row is decoded whatever the
// consumer made of the earlier ones. The consumer must not throw, nor ask
// for the rows again.
using RowDecoder = std::function<void(RowSink& sink)>;
[[nodiscard]] bool DecodeIntoConsumer(const RowDecoder& decode, RowConsumer& consumer,
                                      const Tuning& tuning);

// One pass of `decode` into a consumer that may want the rows again: the
// pass stops at the next batch once it does.
enum class DecodedPass : std::uint8_t { kLoaded, kNotLoaded, kWantedAgain };
[[nodiscard]] DecodedPass DecodePass(const RowDecoder& decode, RowConsumer& consumer,
                                     const Tuning& tuning);

// Hands a whole image's rows to `consumer`, which must not throw.
void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, const Tuning& tuning);

// Runs `step` and gives `failure` if it throws anything at all.
template <typename Status, typename Step>
std::optional<Status> StepOrStatus(Status failure, Step&& step) {
  try {
    step();
  } catch (...) {
    return failure;
  }
  return std::nullopt;
}

}  // namespace qim

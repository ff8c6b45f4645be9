#pragma once
// Running an origin's decoder into a consumer of its rows, on one thread or
// two: one pass over the rows.
#include <cstdint>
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

enum class DecodedPass : std::uint8_t { kLoaded, kNotLoaded, kWantedAgain };

// The sink of one pass: the consumer on this thread or on one of its own,
// settled when the decoder knows the image's size.
class PassSink final : public RowSink {
 public:
  PassSink(RowConsumer& consumer, const Tuning& tuning) : consumer_(consumer), tuning_(tuning) {}

  void Start(std::int32_t width, std::int32_t height) override;
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override { active_->Commit(rows); }
  [[nodiscard]] bool RowsMayHurry() const override { return consumer_.RowsMayHurry(); }

  // Once the decoder has returned (`loaded`) or thrown: how the pass ended,
  // with the consumer's last rows done, or abandoned where the pass did not
  // load or was stopped for the consumer.
  [[nodiscard]] DecodedPass End(bool loaded);

 private:
  RowConsumer& consumer_;
  const Tuning& tuning_;
  std::optional<BatchedRows> batched_;
  std::optional<OverlappedRows> overlapped_;
  RowSink* active_ = nullptr;
  bool stopped_ = false;
};

// One pass of `image`'s rows (anything with DecodeRows(RowSink&), such as
// an ImageUpToRows or a CheckedPng) into `consumer`, which must not throw.
// Where the consumer wants the rows again the pass stops at its next batch.
// Whether the origin loads is found only at its end: every row is decoded
// whatever the consumer made of the earlier ones.
template <typename Image>
[[nodiscard]] DecodedPass DecodePass(Image& image, RowConsumer& consumer, const Tuning& tuning) {
  if (tuning.paths != nullptr) ++tuning.paths->row_passes;
  PassSink sink(consumer, tuning);
  try {
    image.DecodeRows(sink);
  } catch (const std::exception&) {
    return sink.End(false);
  }
  return sink.End(true);
}

// The same for a consumer that never wants the rows again: whether the
// origin loaded.
[[nodiscard]] bool LoadedInOnePass(DecodedPass pass);
template <typename Image>
[[nodiscard]] bool DecodeIntoConsumer(Image& image, RowConsumer& consumer, const Tuning& tuning) {
  return LoadedInOnePass(DecodePass(image, consumer, tuning));
}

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

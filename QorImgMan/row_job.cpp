#include "QorImgMan/row_job.h"

#include <exception>
#include <utility>

#include "raster/codecs/image_file.h"

namespace qim {
namespace {

class FileOutput final : public JobOutput {
 public:
  explicit FileOutput(const std::string& path) : replacement_(path) {}
  void Write(std::span<const std::uint8_t> bytes) override { replacement_.Write(bytes); }
  void Commit() override { replacement_.Commit(); }

 private:
  FileReplacement replacement_;
};

class MemoryOutput final : public JobOutput {
 public:
  explicit MemoryOutput(std::vector<std::uint8_t>& out) : out_(out) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Commit() override {}

 private:
  std::vector<std::uint8_t>& out_;
};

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
  RowBatch Buffer() override { return active_->Buffer(); }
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

OutputOpener FileOutputFor(const std::string& path) {
  return [path]() -> std::unique_ptr<JobOutput> { return std::make_unique<FileOutput>(path); };
}

OutputOpener MemoryOutputInto(std::vector<std::uint8_t>& out) {
  return [&out]() -> std::unique_ptr<JobOutput> { return std::make_unique<MemoryOutput>(out); };
}

bool DecodeIntoConsumer(const ImageFormat& format, Bytes data, RowConsumer& consumer,
                        Overlap overlap, const Limits& limits) {
  return DecodeIntoConsumer(
      [&](RowSink& sink) { DecodeImageRows(format, data, sink, limits); }, consumer, overlap);
}

bool DecodeIntoConsumer(const RowDecoder& decode, RowConsumer& consumer, Overlap overlap) {
  RowsToConsumer sink(consumer, overlap);
  bool loaded = true;
  try {
    decode(sink);
  } catch (const std::exception&) {
    loaded = false;
  }
  if (!loaded) {
    sink.Abandon();
    return false;
  }
  sink.Finish();
  return true;
}

void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, Overlap overlap) {
  RowsToConsumer sink(consumer, overlap);
  HandOutRows(std::move(whole), sink);
  sink.Finish();
}

}  // namespace qim

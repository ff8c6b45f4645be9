/*
 * Carries decoded rows from a decoder to a consumer, and opens the outputs a job writes to. Each
 * pass builds its own sink, which picks plain batching or overlapped handling in Start and
 * forwards every later call to that choice. A pass ends as loaded, not loaded or wanted again.
 * Outputs count only once committed.
 */
#include "QorImgMan/row_job.h"

#include <exception>
#include <utility>

#include "raster/raster_error.h"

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

// Dropped without a Commit it takes back what it appended, as a file
// replacement leaves nothing.
class MemoryOutput final : public JobOutput {
 public:
  explicit MemoryOutput(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
  ~MemoryOutput() override {
    // With 10 bytes in the vector at the start and 5 appended, this cuts it back to 10, so nothing
    // else may change the vector's length meanwhile.
    if (!committed_) out_.resize(start_);
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;
  void Write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Commit() override { committed_ = true; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
  bool committed_ = false;
};

// One thread or two, settled when the decoder knows the image's size.
class RowsToConsumer final : public RowSink {
 public:
  RowsToConsumer(RowConsumer& consumer, Overlap overlap) : consumer_(consumer), overlap_(overlap) {}

  void Start(std::int32_t width, std::int32_t height) override {
    const bool two = overlap_ == Overlap::Always ||
                     (overlap_ == Overlap::Auto && OverlapPays(width, height));
    if (two) {
      // The pointer aims into this object's own optional and is null until now, so Start must come
      // before Buffer or Commit.
      active_ = &overlapped_.emplace(consumer_);
    } else {
      active_ = &batched_.emplace(consumer_);
    }
    active_->Start(width, height);
  }
  RowBatch Buffer() override {
    // Asked before each buffer is lent, so the throw unwinds the decoder between batches.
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

OutputOpener FileOutputFor(const std::string& path) {
  // The path is copied into the opener, which may outlive the caller's string.
  return [path]() -> std::unique_ptr<JobOutput> { return std::make_unique<FileOutput>(path); };
}

OutputOpener MemoryOutputInto(std::vector<std::uint8_t>& out) {
  // Only a reference is kept: the vector must outlive the opener and its outputs.
  return [&out]() -> std::unique_ptr<JobOutput> { return std::make_unique<MemoryOutput>(out); };
}

bool DecodeIntoConsumer(const RowDecoder& decode, RowConsumer& consumer, Overlap overlap) {
  const DecodedPass pass = DecodePass(decode, consumer, overlap);
  // Callers here make a single pass, so a request for another has no answer.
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
  // A request made after the last Buffer call throws nothing and the pass still reports kLoaded,
  // so a caller ready for two passes also asks the consumer.
  sink.Finish();
  return pass;
}

void HandOutToConsumer(TBitmap whole, RowConsumer& consumer, Overlap overlap) {
  RowsToConsumer sink(consumer, overlap);
  // No handler here: whatever this throws reaches the caller.
  HandOutRows(std::move(whole), sink);
  sink.Finish();
}

}  // namespace qim

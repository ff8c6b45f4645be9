/*
 * Gives a job one way to save its bytes, whether they replace a file or grow a caller's vector:
 * Open picks the output, Write adds bytes in order, and only Commit makes them stay.
 */
#include "raster/files/job_output.h"

#include <cstddef>
#include <span>
#include <utility>

#include "raster/files/file_io.h"

namespace qim {
namespace {

class FileOutput final : public JobOutput {
 public:
  // The default refusal is Immediate, so an unwritable destination already throws from Open.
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
    // With 10 bytes present at construction and 5 appended, this cuts 15 back to 10.
    if (!committed_) out_.resize(start_);
  }
  // An uncommitted copy's destructor would truncate the shared vector even after the original
  // committed.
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

}  // namespace

std::unique_ptr<JobOutput> OutputTarget::Open() const {
  if (memory_ != nullptr) return std::make_unique<MemoryOutput>(*memory_);
  return std::make_unique<FileOutput>(path_);
}

}  // namespace qim

#pragma once
// Where a job's JPEG goes: a file replaced once every byte is in, or memory.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raster/codecs/jpeg_writer.h"

namespace qim {

// Where a job's JPEG goes: opened once every step before saving has passed,
// committed once every byte is in.
class JobOutput : public ByteOutput {
 public:
  virtual void Commit() = 0;
};

// The file a job's JPEG replaces, or the vector it is appended to for
// callers that write the bytes elsewhere.
class OutputTarget {
 public:
  // The new contents of `path`, which replace it on Commit (FileReplacement).
  [[nodiscard]] static OutputTarget File(std::string path) {
    OutputTarget target;
    target.path_ = std::move(path);
    return target;
  }
  // The bytes appended to `out`, which must outlive the target.
  [[nodiscard]] static OutputTarget Memory(std::vector<std::uint8_t>& out) {
    OutputTarget target;
    target.memory_ = &out;
    return target;
  }

  [[nodiscard]] bool is_file() const { return memory_ == nullptr; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::unique_ptr<JobOutput> Open() const;

 private:
  OutputTarget() = default;
  std::string path_;
  std::vector<std::uint8_t>* memory_ = nullptr;
};

}  // namespace qim

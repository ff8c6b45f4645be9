#pragma once
// Where a job's JPEG goes: a file replaced once every byte is in, or memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raster/codecs/jpeg_writer.h"

namespace qim {

// Where a job's JPEG goes: opened once every step before saving has passed,
// committed once every byte is in.
class JobOutput : public ByteOutput {
 public:
  virtual void Commit() = 0;
};
using OutputOpener = std::function<std::unique_ptr<JobOutput>()>;

// The new contents of `path`, which replace it on Commit (FileReplacement).
[[nodiscard]] OutputOpener FileOutputFor(const std::string& path);
// The bytes appended to `out`, for callers that write them elsewhere.
[[nodiscard]] OutputOpener MemoryOutputInto(std::vector<std::uint8_t>& out);

}  // namespace qim

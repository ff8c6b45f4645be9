#pragma once
#include <cstdint>
#include <string>

namespace qim {

// WATERMARK: the origin, optionally scaled to TargetHeight, with the mark
// (shrunk to fit, never enlarged) drawn centred over it, saved as a JPEG at
// JpegQuality to DestinationFile, or over OriginFile when none is given.
class TWatermark {
 public:
  std::string OriginFile;
  std::string DestinationFile;
  std::string WatermarkFile;
  std::int32_t TargetHeight = 0;  // 0 or less: no scaling
  std::uint8_t JpegQuality = 100;

  // 0 written; 101/102/103 origin empty, not a file, not loadable; 201/202/203
  // the same for the mark; 301 destination directory missing; 404 scaling
  // the origin, 401 shrinking the mark, 402 drawing, 403 writing failed.
  std::int32_t Execute();
};

}  // namespace qim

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

  // A WatermarkStatus (QorImgMan/statuses.h): the first failing step's, or
  // Written.
  std::int32_t Execute();
};

}  // namespace qim

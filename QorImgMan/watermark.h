#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QorImgMan/statuses.h"
#include "raster/bitmap.h"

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

// What WATERMARK makes of an origin and a mark it has loaded: the JPEG bytes
// it would write, or the status of the step that failed (SavingFailed for
// the encoding). Writing the bytes is left to the caller.
struct WatermarkOutcome {
  WatermarkStatus status = WatermarkStatus::Written;
  std::vector<std::uint8_t> jpeg;  // empty unless status is Written
};
WatermarkOutcome WatermarkedJpeg(TBitmap image, TBitmap mark, std::int32_t target_height,
                                 std::uint8_t jpeg_quality);

}  // namespace qim

#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QorImgMan/statuses.h"
#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"
#include "raster/pipeline/decode_pass.h"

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
  // The same under the caller's tuning instead of this machine's.
  std::int32_t Execute(const Tuning& tuning);
};

// What WATERMARK makes of an origin's bytes (named `origin_name` for its
// extension) and a mark it has loaded: the JPEG bytes it would write, or the
// status of the step that failed. Writing the bytes is left to the caller.
struct WatermarkOutcome {
  WatermarkStatus status = WatermarkStatus::Written;
  std::vector<std::uint8_t> jpeg;  // empty unless status is Written
};
WatermarkOutcome WatermarkedJpeg(std::string_view origin_name, Bytes origin, TBitmap mark,
                                 std::int32_t target_height, std::uint8_t jpeg_quality,
                                 const Limits& limits = {});

}  // namespace qim

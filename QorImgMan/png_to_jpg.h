#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QorImgMan/statuses.h"
#include "raster/pipeline/decode_pass.h"
#include "raster/codecs/decoders.h"

namespace qim {

// PNG_TO_JPG: the origin laid over opaque white, saved as a JPEG at quality 100.
class TPng_To_Jpg {
 public:
  std::string OriginFile;
  std::string DestinationFile;

  // A PngToJpgStatus (QorImgMan/statuses.h): the first failing step's, or
  // Written.
  std::int32_t Execute();
  // The same under the caller's tuning instead of this machine's.
  std::int32_t Execute(const Tuning& tuning);
};

// What PNG_TO_JPG makes of an origin's bytes (named `origin_name` for its
// extension): the JPEG bytes it would write, or the status of the step that
// failed. Writing the bytes is left to the caller.
struct PngToJpgOutcome {
  PngToJpgStatus status = PngToJpgStatus::Written;
  std::vector<std::uint8_t> jpeg;  // empty unless status is Written
};
// An image of a streaming format with up to this many pixels (4 MiB
// decoded) is kept whole: finding its key colour first would cost a second
// pass over its data, which for a small image takes longer than holding it.
// Larger ones have the key found in a first pass that keeps nothing.
inline constexpr std::uint64_t kKeptWholePixels = std::uint64_t{1} << 20;

PngToJpgOutcome FlattenedJpeg(std::string_view origin_name, Bytes origin,
                              const Limits& limits = {},
                              std::uint64_t kept_whole_pixels = kKeptWholePixels);

}  // namespace qim

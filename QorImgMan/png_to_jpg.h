#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "raster/bitmap.h"

namespace qim {

// PNG_TO_JPG: the origin laid over opaque white, saved as a JPEG at quality 100.
class TPng_To_Jpg {
 public:
  std::string OriginFile;
  std::string DestinationFile;

  // A PngToJpgStatus (QorImgMan/statuses.h): the first failing step's, or
  // Written.
  std::int32_t Execute();
};

// What PNG_TO_JPG writes for an origin it has loaded: the origin, flattened
// over white in place, as JPEG bytes. Any exception it throws is the
// command's ConvertingFailed.
std::vector<std::uint8_t> FlattenedJpeg(TBitmap& origin);

}  // namespace qim

#pragma once
#include <cstdint>
#include <string>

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

}  // namespace qim

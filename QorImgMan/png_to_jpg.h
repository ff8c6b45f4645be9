#pragma once
#include <cstdint>
#include <string>

namespace qim {

// PNG_TO_JPG: the origin laid over opaque white, saved as a JPEG at quality 100.
class TPng_To_Jpg {
 public:
  std::string OriginFile;
  std::string DestinationFile;

  // 0 written; 101 no origin; 102 origin is not a file; 103 origin did not
  // load; 201 no destination; 202 destination directory missing; 301 building
  // or writing the result failed.
  std::int32_t Execute();
};

}  // namespace qim

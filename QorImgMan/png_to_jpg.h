#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QorImgMan/row_job.h"
#include "QorImgMan/statuses.h"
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
  // The same with the choice of threads made by the caller.
  std::int32_t Execute(Overlap overlap);
};

// What PNG_TO_JPG makes of an origin's bytes (named `origin_name` for its
// extension): the JPEG bytes it would write, or the status of the step that
// failed. Writing the bytes is left to the caller.
struct PngToJpgOutcome {
  PngToJpgStatus status = PngToJpgStatus::Written;
  std::vector<std::uint8_t> jpeg;  // empty unless status is Written
};
PngToJpgOutcome FlattenedJpeg(std::string_view origin_name, Bytes origin,
                              Overlap overlap = Overlap::Auto, const Limits& limits = {});

}  // namespace qim

#include "raster/stretch.h"

#include "raster/raster_error.h"

namespace qim {

TBitmap StretchTo(const TBitmap& source, std::int32_t new_width, std::int32_t new_height) {
  if (new_width == source.Width() && new_height == source.Height()) return source.Clone();
  throw RasterError("stretch: not available");
}

}  // namespace qim

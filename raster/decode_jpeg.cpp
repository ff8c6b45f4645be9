#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeJpeg(Bytes, const Limits&) { throw RasterError("jpeg: decoder not available"); }

}  // namespace qim

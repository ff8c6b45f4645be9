#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeXpm(Bytes, const Limits&) { throw RasterError("xpm: decoder not available"); }

}  // namespace qim

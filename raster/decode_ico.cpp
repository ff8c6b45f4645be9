#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeIco(Bytes, const Limits&) { throw RasterError("ico: decoder not available"); }

}  // namespace qim

#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeGif(Bytes, const Limits&) { throw RasterError("gif: decoder not available"); }

}  // namespace qim

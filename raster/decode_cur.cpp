#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeCur(Bytes, const Limits&) { throw RasterError("cur: decoder not available"); }

}  // namespace qim

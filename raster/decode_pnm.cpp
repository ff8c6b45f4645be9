/*
 * Ends every PNM decode in RasterError, so callers get no bitmap.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodePnm(Bytes, const Limits&) { throw RasterError("pnm: decoder not available"); }

}  // namespace qim

/*
 * Answers every PCX input with RasterError; the limits play no part.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodePcx(Bytes, const Limits&) { throw RasterError("pcx: decoder not available"); }

}  // namespace qim

/*
 * Turns every PNG input away with RasterError, even a well-formed one.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodePng(Bytes, const Limits&) { throw RasterError("png: decoder not available"); }

}  // namespace qim

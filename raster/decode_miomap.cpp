/*
 * Throws RasterError on every call, before looking at any input byte.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeMioMap(Bytes, const Limits&) { throw RasterError("miomap: decoder not available"); }

}  // namespace qim

/*
 * Refuses every call with RasterError, whatever the bytes or limits hold.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeLazPaint(Bytes, const Limits&) { throw RasterError("lazpaint: decoder not available"); }

}  // namespace qim

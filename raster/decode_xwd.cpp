/*
 * Reports every XWD input as undecodable through RasterError, allocating no bitmap.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeXwd(Bytes, const Limits&) { throw RasterError("xwd: decoder not available"); }

}  // namespace qim

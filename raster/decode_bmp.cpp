/*
 * Refuses every BMP input by throwing RasterError; no bitmap is returned.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeBmp(Bytes, const Limits&) { throw RasterError("bmp: decoder not available"); }

}  // namespace qim

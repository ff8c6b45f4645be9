/*
 * Rejects every PSD input with RasterError without checking its content.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodePsd(Bytes, const Limits&) { throw RasterError("psd: decoder not available"); }

}  // namespace qim

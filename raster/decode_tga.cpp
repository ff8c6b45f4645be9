/*
 * Throws RasterError for every TGA input, empty data included.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeTga(Bytes, const Limits&) { throw RasterError("tga: decoder not available"); }

}  // namespace qim

/*
 * Fails every WebP decode with RasterError; both arguments are left unread.
 */
#include "raster/decoders.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeWebp(Bytes, const Limits&) { throw RasterError("webp: decoder not available"); }

}  // namespace qim

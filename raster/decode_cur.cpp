// CUR (Windows cursor): the ICO layout with type 2 at offset 2; each
// directory entry's planes and bit count fields hold the hotspot x and y,
// which play no part in the picture.
#include "raster/decoders.h"
#include "raster/icon.h"

namespace qim {

TBitmap DecodeCur(Bytes data, const Limits& limits) { return DecodeIconResource(data, limits); }

}  // namespace qim

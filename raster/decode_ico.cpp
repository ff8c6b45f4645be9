// ICO (Windows icon), all values little-endian:
//   0  u16 reserved 0, u16 type 1 (2 marks a cursor, read alike), u16 count N >= 1
//   6  N entries of 16 bytes: u8 width, u8 height (0 = 256), u8 colours,
//      u8 reserved, u16 planes, u16 bit count, u32 data size, u32 data offset
//   Each entry's data is a whole PNG file, or a DIB without file header
//   (INFO/V4/V5 header whose height counts colour and mask rows, palette,
//   colour rows, then 1-bit AND mask rows, all bottom row first).
#include "raster/decoders.h"
#include "raster/icon.h"

namespace qim {

TBitmap DecodeIco(Bytes data, const Limits& limits) { return DecodeIconResource(data, limits); }

}  // namespace qim

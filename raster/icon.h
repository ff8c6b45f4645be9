#pragma once
// The icon directory shared by ICO and CUR files. The two differ only in the
// resource type at offset 2 and in two directory fields that never shape the
// picture, so either decoder takes either type: a cursor named .ico still loads.
#include <cstdint>

#include "raster/decoders.h"

namespace qim {

// Decodes the directory's largest entry (a PNG file or a DIB with its mask).
TBitmap DecodeIconResource(Bytes data, const Limits& limits);

}  // namespace qim

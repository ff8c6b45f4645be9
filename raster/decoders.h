#pragma once
// One entry point per input format. Each takes the whole file's bytes,
// checks the content on its own, and returns a fully decoded bitmap or throws
// RasterError. The loader clears alpha-0 pixels afterwards, so a decoder may
// leave any colour under alpha 0.
#include <cstdint>
#include <span>

#include "raster/bitmap.h"
#include "raster/limits.h"

namespace qim {

using Bytes = std::span<const std::uint8_t>;

TBitmap DecodeJpeg(Bytes data, const Limits& limits);
TBitmap DecodePng(Bytes data, const Limits& limits);
TBitmap DecodeGif(Bytes data, const Limits& limits);
TBitmap DecodeBmp(Bytes data, const Limits& limits);
TBitmap DecodeMioMap(Bytes data, const Limits& limits);
TBitmap DecodeIco(Bytes data, const Limits& limits);
TBitmap DecodeCur(Bytes data, const Limits& limits);
TBitmap DecodePcx(Bytes data, const Limits& limits);
TBitmap DecodeLazPaint(Bytes data, const Limits& limits);
TBitmap DecodePsd(Bytes data, const Limits& limits);
TBitmap DecodeTga(Bytes data, const Limits& limits);
TBitmap DecodeXwd(Bytes data, const Limits& limits);
TBitmap DecodeXpm(Bytes data, const Limits& limits);
TBitmap DecodePnm(Bytes data, const Limits& limits);
TBitmap DecodeWebp(Bytes data, const Limits& limits);

}  // namespace qim

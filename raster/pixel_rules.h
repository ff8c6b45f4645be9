#pragma once
// Pixel conventions shared by the decoders.
#include <cstdint>

#include "raster/bitmap.h"

namespace qim {

// An n-bit field value v with maximum m (2^n - 1, or a PNM maxval) in 8 bits.
inline std::uint8_t ScaleSample(std::uint32_t v, std::uint32_t max) {
  if (max == 0) return 0;
  if (max == 255) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
}

// For formats whose spare channel may or may not be alpha: when every pixel
// came out fully transparent the channel was not alpha, and the image is
// opaque (the loader would otherwise erase it).
inline void OpaqueIfAllTransparent(TBitmap& bitmap) {
  for (const TPixel& p : bitmap.Pixels())
    if (p.A != 0) return;
  for (TPixel& p : bitmap.Pixels()) p.A = 255;
}

inline constexpr TPixel kOpaqueBlack{0, 0, 0, 255};

}  // namespace qim

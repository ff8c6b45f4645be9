#pragma once
#include <cstdint>

#include "raster/bitmap.h"

namespace qim {

// Blends `source` over `destination` with its top-left corner at (x, y);
// whatever falls outside the destination is not drawn. Pixels of exactly the
// source's bottom-left colour are never drawn (the key colour), and a source
// whose every pixel is fully transparent is drawn as if it were opaque.
void DrawOver(TBitmap& destination, std::int32_t x, std::int32_t y, const TBitmap& source);

// The image laid over opaque white, in place: the same pixels as drawing it
// at (0, 0) over a white canvas of its size, without the second bitmap.
void FlattenOverWhite(TBitmap& image);

// One source pixel over one destination pixel, exact integer arithmetic.
TPixel BlendPixel(TPixel destination, TPixel source);

}  // namespace qim

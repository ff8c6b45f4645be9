#include "raster/bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap TBitmap::Allocate(std::int32_t width, std::int32_t height, bool zeroed) {
  TBitmap b;
  b.width_ = width > 0 ? width : 0;
  b.height_ = height > 0 ? height : 0;
  if (b.Empty()) return b;  // keeps its sides, holds no pixels
  const std::uint64_t n = std::uint64_t(width) * std::uint64_t(height);
  if (n > kMaxBitmapPixels) throw RasterError("bitmap too large");
  try {
    b.pixels_ = zeroed ? std::make_unique<TPixel[]>(n) : std::make_unique_for_overwrite<TPixel[]>(n);
  } catch (const std::bad_alloc&) {
    throw RasterError("out of memory");
  }
  return b;
}

TBitmap TBitmap::ForOverwrite(std::int32_t width, std::int32_t height) {
  return Allocate(width, height, false);
}

TBitmap TBitmap::Clone() const {
  TBitmap copy = Allocate(width_, height_, false);
  if (!Empty()) std::memcpy(copy.pixels_.get(), pixels_.get(), PixelCount() * sizeof(TPixel));
  return copy;
}

TBitmap NewBlankBitmap(std::int32_t width, std::int32_t height) {
  return TBitmap::Allocate(width, height, true);
}

void FillWhite(TBitmap& bitmap) {
  auto px = bitmap.Pixels();
  std::fill(px.begin(), px.end(), TPixel{255, 255, 255, 255});
}

}  // namespace qim

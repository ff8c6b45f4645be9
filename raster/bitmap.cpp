/*
 * Creates, copies and frees pixel storage: ForOverwrite, Clone and NewBlankBitmap all go through
 * Allocate, which checks the size and either zeroes the memory or leaves it undefined.
 */
#include "raster/bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
std::uint8_t g_overwrite_fill = 0;
#endif

TBitmap TBitmap::Allocate(std::int32_t width, std::int32_t height, bool zeroed) {
  TBitmap b;
  b.width_ = width > 0 ? width : 0;
  b.height_ = height > 0 ? height : 0;
  if (b.Empty()) return b;  // keeps its sides, holds no pixels
  // Widened before multiplying: 65536 x 65536 overflows 32 bits, but here gives 2^32, which the
  // limit below refuses.
  const std::uint64_t n = std::uint64_t(width) * std::uint64_t(height);
  if (n > kMaxBitmapPixels) throw RasterError(FailureKind::TooLarge, "bitmap too large");
  // calloc hands out large blocks as untouched zero pages, so a big blank
  // canvas costs memory only where something is drawn on it.
  void* memory = zeroed ? std::calloc(n, sizeof(TPixel)) : std::malloc(n * sizeof(TPixel));
  if (memory == nullptr) throw RasterError(FailureKind::OutOfMemory, "out of memory");
  b.pixels_.reset(static_cast<TPixel*>(memory));
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Blank bitmaps must stay zero, so the fill touches undefined storage only.
  if (!zeroed) std::memset(memory, g_overwrite_fill, n * sizeof(TPixel));
#endif
  return b;
}

// Storage comes from malloc or calloc, so it must go back through free, not delete[].
void TBitmap::FreePixels::operator()(TPixel* p) const noexcept { std::free(p); }

TBitmap TBitmap::ForOverwrite(std::int32_t width, std::int32_t height) {
  return Allocate(width, height, false);
}

TBitmap TBitmap::Clone() const {
  TBitmap copy = Allocate(width_, height_, false);
  // An empty bitmap has a null pixel pointer; Allocate has already carried over its sides.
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

#pragma once
// Size limits and overflow-checked size arithmetic for everything that
// allocates from a size found in a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "raster/raster_error.h"
#include "raster/tuning.h"

namespace qim {

// A bitmap may hold at most 2^31 - 1 pixels.
inline constexpr std::uint64_t kMaxBitmapPixels = 2147483647u;

// What a decoder may use, and how the job runs it: every step that is
// handed the one is handed the other.
struct Limits {
  constexpr Limits() = default;
  constexpr explicit Limits(std::uint64_t most_pixels, Tuning how = {})
      : max_pixels(most_pixels), tuning(how) {}

  std::uint64_t max_pixels = kMaxBitmapPixels;
  Tuning tuning;
};

// A few bytes can declare a canvas of gigabytes: a cut-off JPEG whose
// decoder fills in the rest, an RLE bitmap that ends at once, a GIF screen
// around a single pixel, any of them padded with a comment. Beyond a free
// allowance every declared pixel must be paid for by the bytes that carry
// the image's data, at each format's own price.
inline constexpr std::uint64_t kFreePixels = std::uint64_t{1} << 24;

// The most pixels an image may declare when `data_bytes` bytes carry its
// pixel data (a JPEG's entropy-coded segments, a PNG's compressed image data,
// a GIF's image sub-blocks, a bitmap's bytes from its pixel data offset on),
// at `pixels_per_byte`, a format's own price: at least eight times the
// densest file its common encoders write. Filler (comments, gaps, unknown
// chunks) pays for nothing.
[[nodiscard]] inline std::uint64_t PixelsPaidForData(std::uint64_t data_bytes,
                                                     std::uint64_t pixels_per_byte) {
  std::uint64_t paid;
  if (__builtin_mul_overflow(data_bytes, pixels_per_byte, &paid) ||
      __builtin_add_overflow(paid, kFreePixels, &paid))
    return UINT64_MAX;
  return paid;
}

// Fails as "too large" unless `pixels` are paid for by `data_bytes` of
// pixel data at `pixels_per_byte`.
inline void RequirePaidForByData(std::uint64_t pixels, std::uint64_t data_bytes,
                                 std::uint64_t pixels_per_byte) {
  if (pixels > PixelsPaidForData(data_bytes, pixels_per_byte))
    throw RasterError(FailureKind::TooLarge, "too large");
}

[[nodiscard]] inline std::uint64_t CheckedMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw RasterError(FailureKind::TooLarge, "size overflow");
  return r;
}

[[nodiscard]] inline std::uint64_t CheckedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw RasterError(FailureKind::TooLarge, "size overflow");
  return r;
}

// Validates a declared image size: both sides at least 1, each fitting a
// signed 32-bit value, and the pixel count within the limit.
inline std::uint64_t CheckedPixelCount(std::uint64_t width, std::uint64_t height,
                                       const Limits& limits) {
  if (width == 0 || height == 0) throw RasterError(FailureKind::Corrupt, "empty image");
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    throw RasterError(FailureKind::TooLarge, "too large");
  const std::uint64_t n = width * height;  // both < 2^31: cannot overflow
  if (n > limits.max_pixels || n > kMaxBitmapPixels)
    throw RasterError(FailureKind::TooLarge, "too large");
  return n;
}

// Fails unless `needed` bytes are available; used before allocating for data
// that the format says must be present.
inline void RequireBytes(std::uint64_t needed, std::uint64_t available) {
  if (needed > available) throw RasterError(FailureKind::Truncated, "truncated");
}

}  // namespace qim

#pragma once
// The in-memory image: Width x Height pixels, rows top first, each pixel four
// bytes in the order blue, green, red, alpha with straight (unmultiplied)
// alpha. A bitmap with a side of 0 is empty and holds no pixels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qim {

struct TPixel {
  std::uint8_t B, G, R, A;
  friend bool operator==(const TPixel&, const TPixel&) = default;
};
static_assert(sizeof(TPixel) == 4);

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(TBitmap&&) noexcept = default;
  TBitmap& operator=(TBitmap&&) noexcept = default;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  std::size_t PixelCount() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  }

  TPixel* Row(std::int32_t y) {
    return pixels_.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
  }
  const TPixel* Row(std::int32_t y) const {
    return pixels_.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
  }
  TPixel& At(std::int32_t x, std::int32_t y) { return Row(y)[x]; }
  const TPixel& At(std::int32_t x, std::int32_t y) const { return Row(y)[x]; }
  std::span<TPixel> Pixels() { return {pixels_.get(), PixelCount()}; }
  std::span<const TPixel> Pixels() const { return {pixels_.get(), PixelCount()}; }

  [[nodiscard]] TBitmap Clone() const;

  // Storage whose contents are undefined: for decoders that write every pixel.
  [[nodiscard]] static TBitmap ForOverwrite(std::int32_t width, std::int32_t height);

 private:
  friend TBitmap NewBlankBitmap(std::int32_t width, std::int32_t height);
  static TBitmap Allocate(std::int32_t width, std::int32_t height, bool zeroed);

  struct FreePixels {
    void operator()(TPixel* p) const noexcept;
  };

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::unique_ptr<TPixel[], FreePixels> pixels_;
};

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// The byte that fills storage from TBitmap::ForOverwrite. The fuzz targets
// decode each input under two fills and compare, so that a pixel a decoder
// never writes shows up as a difference.
extern std::uint8_t g_overwrite_fill;
#endif

// Negative sizes count as 0; every pixel is (0, 0, 0, 0). Fails with
// RasterError above 2^31 - 1 pixels or when memory runs out.
[[nodiscard]] TBitmap NewBlankBitmap(std::int32_t width, std::int32_t height);

// Every pixel becomes exactly opaque white; nothing is blended.
void FillWhite(TBitmap& bitmap);

}  // namespace qim

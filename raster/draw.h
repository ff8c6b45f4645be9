#pragma once
#include <cstddef>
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

// A source made ready to be drawn over images that arrive a few rows at a
// time: its key colour and whether it is all transparent are found once.
class PreparedSource {
 public:
  explicit PreparedSource(const TBitmap& source);
  // Draws the source, placed with its top-left corner at (x, y) of an image
  // `width` pixels wide, over that image's rows first_row .. first_row +
  // count - 1, which `rows` holds one after the other.
  void DrawOverRows(TPixel* rows, std::int32_t width, std::int32_t first_row, std::int32_t count,
                    std::int32_t x, std::int32_t y) const;

 private:
  const TBitmap& source_;
  TPixel key_;
  bool all_transparent_;
};

// Lays rows over opaque white in place, as FlattenOverWhite does for the
// image whose loaded bottom-left pixel is `key`. A key with alpha 0 changes
// nothing: every pixel it keeps from being drawn is fully transparent, and
// a fully transparent pixel over white leaves white, whatever else the image
// holds; so the rule needs the key alone.
void FlattenRowsOverWhite(TPixel* pixels, std::size_t count, TPixel key);

// One source pixel over one destination pixel, exact integer arithmetic.
TPixel BlendPixel(TPixel destination, TPixel source);

}  // namespace qim

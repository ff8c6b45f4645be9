#pragma once
// The watermark's arithmetic, apart from the pixels: the origin's width at a
// target height, the mark's size once fitted, and its centred position.
// Sizes outside the signed 32-bit range, and a 32-bit overflow of the fitting
// product, are not foreseen failures: they throw std::range_error or
// std::overflow_error, which no command step turns into a status.
#include <cstdint>

namespace qim {

struct Size {
  std::int32_t width, height;
  friend bool operator==(const Size&, const Size&) = default;
};

// The width that keeps the origin's proportions at `target_height`, rounded
// to the nearest integer with ties to even.
std::int32_t WidthAtHeight(Size image, std::int32_t target_height);

// The mark shrunk by the smaller of the two percentages that fit it inside
// the image; a mark that is not larger in either side keeps its size.
Size FittedMarkSize(Size image, Size mark);

// Each side's offset: 0 for equal sides, else each half truncated on its own.
std::int32_t CentredOffset(std::int32_t image_side, std::int32_t mark_side);

}  // namespace qim

/*
 * Computes the watermark's sizes in double and brings them back to 32 bits through round_size, so
 * an out-of-range result throws; offsets stay in integers.
 */
#include "QorImgMan/watermark_geometry.h"

#include <cmath>
#include <stdexcept>

namespace qim {
namespace {

std::int32_t round_size(double v) {
  const double r = std::nearbyint(v);  // the default rounding mode: ties to even
  // Written as a negated range test so that NaN, which fails both comparisons, throws too instead
  // of reaching the cast.
  if (!(r >= -2147483648.0 && r <= 2147483647.0))
    throw std::range_error("computed size outside the 32-bit range");
  return static_cast<std::int32_t>(r);
}

double fit_percent(std::int32_t image_side, std::int32_t mark_side) {
  if (image_side == mark_side) return 100.0;
  std::int32_t product;
  // Sides from 21474837 up overflow here.
  if (__builtin_mul_overflow(image_side, std::int32_t{100}, &product))
    throw std::overflow_error("32-bit overflow in the fitting product");
  return static_cast<double>(product) / mark_side;
}

}  // namespace

std::int32_t WidthAtHeight(Size image, std::int32_t target_height) {
  const double ratio = static_cast<double>(target_height) / image.height;
  return round_size(image.width * ratio);
}

Size FittedMarkSize(Size image, Size mark) {
  if (mark.width <= image.width && mark.height <= image.height) return mark;
  const double sx = fit_percent(image.width, mark.width);
  const double sy = fit_percent(image.height, mark.height);
  // An 800x600 image and a 1000x600 mark give 80 and 100 percent, so the mark becomes 800x480.
  const double s = sx < sy ? sx : sy;
  return {round_size(mark.width * s / 100.0), round_size(mark.height * s / 100.0)};
}

std::int32_t CentredOffset(std::int32_t image_side, std::int32_t mark_side) {
  if (image_side == mark_side) return 0;
  // Sides 100 and 51 give 50 - 25 = 25, not the 24 of a halved difference.
  return image_side / 2 - mark_side / 2;
}

}  // namespace qim

#include "QorImgMan/watermark.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "QorImgMan/file_checks.h"
#include "raster/bitmap.h"
#include "raster/draw.h"
#include "raster/image_file.h"
#include "raster/jpeg_writer.h"
#include "raster/stretch.h"

namespace qim {
namespace {

// Nearest integer, ties to even. A size that leaves the 32-bit range is not a
// foreseen failure of any step, so it escapes to the program's last resort.
std::int32_t round_size(double v) {
  const double r = std::nearbyint(v);
  if (!(r >= -2147483648.0 && r <= 2147483647.0))
    throw std::range_error("computed size outside the 32-bit range");
  return static_cast<std::int32_t>(r);
}

// The percentage of one side that fits the other; the product is 32-bit.
double fit_percent(std::int32_t image_side, std::int32_t mark_side) {
  if (image_side == mark_side) return 100.0;
  std::int32_t product;
  if (__builtin_mul_overflow(image_side, std::int32_t{100}, &product))
    throw std::overflow_error("32-bit overflow in the fitting product");
  return static_cast<double>(product) / mark_side;
}

std::int32_t centred(std::int32_t image_side, std::int32_t mark_side) {
  if (image_side == mark_side) return 0;
  return image_side / 2 - mark_side / 2;  // each halving truncates on its own
}

}  // namespace

std::int32_t TWatermark::Execute() {
  if (OriginFile.empty()) return 101;
  if (!IsExistingFile(OriginFile)) return 102;
  TBitmap image;
  try {
    image = LoadImageFile(OriginFile);
  } catch (const std::exception&) {
    return 103;
  }

  if (WatermarkFile.empty()) return 201;
  if (!IsExistingFile(WatermarkFile)) return 202;
  TBitmap mark;
  try {
    mark = LoadImageFile(WatermarkFile);
  } catch (const std::exception&) {
    return 203;
  }

  if (!DestinationFile.empty() && !IsExistingDirectory(DirectoryPart(DestinationFile))) return 301;

  if (TargetHeight > 0) {
    const double ratio = static_cast<double>(TargetHeight) / image.Height();
    const std::int32_t new_width = round_size(image.Width() * ratio);
    try {
      image = StretchTo(image, new_width, TargetHeight);
    } catch (const std::exception&) {
      return 404;
    }
  }

  if (mark.Width() > image.Width() || mark.Height() > image.Height()) {
    const double sx = fit_percent(image.Width(), mark.Width());
    const double sy = fit_percent(image.Height(), mark.Height());
    const double s = sx < sy ? sx : sy;
    const std::int32_t new_width = round_size(mark.Width() * s / 100.0);
    const std::int32_t new_height = round_size(mark.Height() * s / 100.0);
    try {
      mark = StretchTo(mark, new_width, new_height);
    } catch (const std::exception&) {
      return 401;
    }
  }

  const std::int32_t x = centred(image.Width(), mark.Width());
  const std::int32_t y = centred(image.Height(), mark.Height());
  try {
    DrawOver(image, x, y, mark);
  } catch (const std::exception&) {
    return 402;
  }

  try {
    WriteJpegFile(image, DestinationFile.empty() ? OriginFile : DestinationFile, JpegQuality);
  } catch (const std::exception&) {
    return 403;
  }
  return 0;
}

}  // namespace qim

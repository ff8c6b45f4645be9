#include "QorImgMan/watermark.h"

#include <exception>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/bitmap.h"
#include "raster/draw.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/stretch.h"

namespace qim {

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
    const std::int32_t new_width = WidthAtHeight({image.Width(), image.Height()}, TargetHeight);
    try {
      image = StretchTo(image, new_width, TargetHeight);
    } catch (const std::exception&) {
      return 404;
    }
  }

  const Size mark_size = {mark.Width(), mark.Height()};
  const Size fitted = FittedMarkSize({image.Width(), image.Height()}, mark_size);
  if (fitted != mark_size) {
    try {
      mark = StretchTo(mark, fitted.width, fitted.height);
    } catch (const std::exception&) {
      return 401;
    }
  }

  const std::int32_t x = CentredOffset(image.Width(), mark.Width());
  const std::int32_t y = CentredOffset(image.Height(), mark.Height());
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

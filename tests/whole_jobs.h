#pragma once
// The two commands' jobs done on whole bitmaps, as the tool worked before
// its rows streamed: load the image whole, stretch, draw, flatten and encode
// whole. The streaming commands must give the same bytes and statuses; the
// tests and the fuzz targets hold them to it.
#include <optional>
#include <string_view>
#include <utility>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/stretch.h"

namespace qim::test {

inline std::optional<TBitmap> LoadWhole(std::string_view file, Bytes data, const Limits& limits = {}) {
  try {
    return DecodeImageData(file, data, limits);
  } catch (const RasterError&) {
    return std::nullopt;
  }
}

// The jobs as they ran on whole bitmaps.
inline WatermarkOutcome WholeWatermark(std::string_view file, Bytes data, const TBitmap& mark_in,
                                       std::int32_t target_height, std::uint8_t quality,
                                       const Limits& limits = {}) {
  std::optional<TBitmap> loaded = LoadWhole(file, data, limits);
  if (!loaded) return {WatermarkStatus::OriginNotLoaded, {}};
  TBitmap image = std::move(*loaded);
  TBitmap mark = mark_in.Clone();
  if (target_height > 0) {
    const std::int32_t width = WidthAtHeight({image.Width(), image.Height()}, target_height);
    try {
      image = StretchTo(image, width, target_height);
    } catch (const RasterError&) {
      return {WatermarkStatus::ScalingOriginFailed, {}};
    }
  }
  const Size mark_size{mark.Width(), mark.Height()};
  const Size fitted = FittedMarkSize({image.Width(), image.Height()}, mark_size);
  if (fitted != mark_size) mark = StretchTo(mark, fitted.width, fitted.height);
  DrawOver(image, CentredOffset(image.Width(), mark.Width()),
           CentredOffset(image.Height(), mark.Height()), mark);
  try {
    return {WatermarkStatus::Written, EncodeJpeg(image, quality)};
  } catch (const RasterError&) {
    return {WatermarkStatus::SavingFailed, {}};
  }
}

inline PngToJpgOutcome WholeFlatten(std::string_view file, Bytes data, const Limits& limits = {}) {
  std::optional<TBitmap> loaded = LoadWhole(file, data, limits);
  if (!loaded) return {PngToJpgStatus::OriginNotLoaded, {}};
  FlattenOverWhite(*loaded);
  try {
    return {PngToJpgStatus::Written, EncodeJpeg(*loaded, 100)};
  } catch (const RasterError&) {
    return {PngToJpgStatus::ConvertingFailed, {}};
  }
}

}  // namespace qim::test

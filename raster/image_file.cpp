#include "raster/image_file.h"

#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/raster_error.h"

namespace qim {

TBitmap DecodeImageData(std::string_view file_name, Bytes data, const Limits& limits) {
  const ImageFormat* format = ChooseFormat(file_name, data);
  if (format == nullptr) throw RasterError("unknown format");
  if (format->decode == nullptr) throw RasterError("format not supported");
  TBitmap bitmap = format->decode(data, limits);
  if (bitmap.Empty()) throw InternalError("decoder returned an empty bitmap");
  // Only pixels that hold a colour are written, so the untouched parts of a
  // large blank canvas stay unallocated.
  for (TPixel& p : bitmap.Pixels())
    if (p.A == 0 && (p.B | p.G | p.R) != 0) p = TPixel{0, 0, 0, 0};
  return bitmap;
}

TBitmap LoadImageFile(const std::string& file_name) {
  const std::vector<std::uint8_t> data = ReadRegularFile(file_name);
  return DecodeImageData(file_name, data);
}

}  // namespace qim

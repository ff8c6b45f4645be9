/*
 * Asks for the encoded bytes before the destination is touched, so the RasterError thrown here
 * leaves an existing file unchanged.
 */
#include "raster/jpeg_writer.h"

#include "raster/file_io.h"
#include "raster/raster_error.h"

namespace qim {

std::vector<std::uint8_t> EncodeJpeg(const TBitmap&, int) {
  throw RasterError("jpeg: encoder not available");
}

void WriteJpegFile(const TBitmap& bitmap, const std::string& file_name, int quality) {
  const std::vector<std::uint8_t> bytes = EncodeJpeg(bitmap, quality);
  ReplaceFileContents(file_name, bytes);
}

}  // namespace qim

#include "QorImgMan/png_to_jpg.h"

#include <exception>

#include "QorImgMan/file_checks.h"
#include "raster/draw.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"

namespace qim {

std::int32_t TPng_To_Jpg::Execute() {
  if (OriginFile.empty()) return 101;
  if (!IsExistingFile(OriginFile)) return 102;
  TBitmap source;
  try {
    source = LoadImageFile(OriginFile);
  } catch (const std::exception&) {
    return 103;
  }

  if (DestinationFile.empty()) return 201;
  if (!IsExistingDirectory(DirectoryPart(DestinationFile))) return 202;

  try {
    // Drawing the source over a white canvas of its size, done in place:
    // the same pixels without a second full-size bitmap.
    FlattenOverWhite(source);
    WriteJpegFile(source, DestinationFile, 100);
  } catch (const std::exception&) {
    return 301;
  }
  return 0;
}

}  // namespace qim

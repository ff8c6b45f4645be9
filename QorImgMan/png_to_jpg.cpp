#include "QorImgMan/png_to_jpg.h"

#include <exception>

#include "QorImgMan/file_checks.h"
#include "raster/bitmap.h"
#include "raster/draw.h"
#include "raster/image_file.h"
#include "raster/jpeg_writer.h"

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
    TBitmap canvas = NewBlankBitmap(source.Width(), source.Height());
    FillWhite(canvas);
    DrawOver(canvas, 0, 0, source);
    WriteJpegFile(canvas, DestinationFile, 100);
  } catch (const std::exception&) {
    return 301;
  }
  return 0;
}

}  // namespace qim

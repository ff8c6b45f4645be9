#include "QorImgMan/png_to_jpg.h"

#include <exception>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/image_step.h"
#include "QorImgMan/statuses.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/file_io.h"

namespace qim {
namespace {

constexpr ImageStepStatuses<PngToJpgStatus> kOriginStatuses{
    PngToJpgStatus::NoOrigin, PngToJpgStatus::OriginNotAFile, PngToJpgStatus::OriginNotLoaded};

PngToJpgStatus PngToJpg(const TPng_To_Jpg& job) {
  TBitmap source;
  if (const auto stop = LoadImageStep(job.OriginFile, kOriginStatuses, source)) return *stop;

  if (job.DestinationFile.empty()) return PngToJpgStatus::NoDestination;
  if (!IsExistingDirectory(DirectoryPart(job.DestinationFile)))
    return PngToJpgStatus::DestinationFolderMissing;

  try {
    ReplaceFileContents(job.DestinationFile, FlattenedJpeg(source));
  } catch (const std::exception&) {
    return PngToJpgStatus::ConvertingFailed;
  }
  return PngToJpgStatus::Written;
}

}  // namespace

std::vector<std::uint8_t> FlattenedJpeg(TBitmap& origin) {
  // Drawing the origin over a white canvas of its size, done in place: the
  // same pixels without a second full-size bitmap.
  FlattenOverWhite(origin);
  return EncodeJpeg(origin, 100);
}

std::int32_t TPng_To_Jpg::Execute() { return StatusValue(PngToJpg(*this)); }

}  // namespace qim

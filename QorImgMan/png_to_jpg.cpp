#include "QorImgMan/png_to_jpg.h"

#include <exception>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/image_step.h"
#include "QorImgMan/statuses.h"
#include "raster/draw.h"
#include "raster/codecs/jpeg_writer.h"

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
    // Drawing the source over a white canvas of its size, done in place:
    // the same pixels without a second full-size bitmap.
    FlattenOverWhite(source);
    WriteJpegFile(source, job.DestinationFile, 100);
  } catch (const std::exception&) {
    return PngToJpgStatus::ConvertingFailed;
  }
  return PngToJpgStatus::Written;
}

}  // namespace

std::int32_t TPng_To_Jpg::Execute() { return StatusValue(PngToJpg(*this)); }

}  // namespace qim

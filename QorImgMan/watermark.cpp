#include "QorImgMan/watermark.h"

#include <exception>
#include <utility>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/image_step.h"
#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/bitmap.h"
#include "raster/draw.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/file_io.h"
#include "raster/stretch.h"

namespace qim {
namespace {

constexpr ImageStepStatuses<WatermarkStatus> kOriginStatuses{
    WatermarkStatus::NoOrigin, WatermarkStatus::OriginNotAFile, WatermarkStatus::OriginNotLoaded};
constexpr ImageStepStatuses<WatermarkStatus> kMarkStatuses{
    WatermarkStatus::NoMark, WatermarkStatus::MarkNotAFile, WatermarkStatus::MarkNotLoaded};

bool DestinationFolderMissing(const std::string& destination) {
  return !destination.empty() && !IsExistingDirectory(DirectoryPart(destination));
}

WatermarkStatus Watermark(const TWatermark& job) {
  TBitmap image;
  if (const auto stop = LoadImageStep(job.OriginFile, kOriginStatuses, image)) return *stop;
  TBitmap mark;
  if (const auto stop = LoadImageStep(job.WatermarkFile, kMarkStatuses, mark)) return *stop;

  if (DestinationFolderMissing(job.DestinationFile))
    return WatermarkStatus::DestinationFolderMissing;

  WatermarkOutcome outcome =
      WatermarkedJpeg(std::move(image), std::move(mark), job.TargetHeight, job.JpegQuality);
  if (outcome.status != WatermarkStatus::Written) return outcome.status;
  try {
    ReplaceFileContents(job.DestinationFile.empty() ? job.OriginFile : job.DestinationFile,
                        outcome.jpeg);
  } catch (const std::exception&) {
    return WatermarkStatus::SavingFailed;
  }
  return WatermarkStatus::Written;
}

}  // namespace

WatermarkOutcome WatermarkedJpeg(TBitmap image, TBitmap mark, std::int32_t target_height,
                                 std::uint8_t jpeg_quality) {
  // The sizes are worked out outside the guards of the scaling and fitting
  // steps on purpose: 404 and 401 report that StretchTo failed on the size it
  // was given. A width or fitted size beyond 32 bits, or a fitting product
  // that overflows 32 bits, is no size StretchTo can be given, so it is never
  // called and no step's call has failed: the command's own arithmetic has no
  // answer. The std::range_error or std::overflow_error leaves this step and
  // Execute, and the front end's last resort gives 217 with a line that names
  // it, which keeps this apart from a stretch that ran out of memory or
  // passed a limit.
  if (target_height > 0) {
    const std::int32_t new_width =
        WidthAtHeight({image.Width(), image.Height()}, target_height);
    try {
      image = StretchTo(image, new_width, target_height);
    } catch (const std::exception&) {
      return {WatermarkStatus::ScalingOriginFailed, {}};
    }
  }

  const Size mark_size = {mark.Width(), mark.Height()};
  const Size fitted = FittedMarkSize({image.Width(), image.Height()}, mark_size);
  if (fitted != mark_size) {
    try {
      mark = StretchTo(mark, fitted.width, fitted.height);
    } catch (const std::exception&) {
      return {WatermarkStatus::ShrinkingMarkFailed, {}};
    }
  }

  const std::int32_t x = CentredOffset(image.Width(), mark.Width());
  const std::int32_t y = CentredOffset(image.Height(), mark.Height());
  try {
    DrawOver(image, x, y, mark);
  } catch (const std::exception&) {
    return {WatermarkStatus::DrawingFailed, {}};
  }

  try {
    return {WatermarkStatus::Written, EncodeJpeg(image, jpeg_quality)};
  } catch (const std::exception&) {
    return {WatermarkStatus::SavingFailed, {}};
  }
}

std::int32_t TWatermark::Execute() { return StatusValue(Watermark(*this)); }

}  // namespace qim

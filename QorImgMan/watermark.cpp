#include "QorImgMan/watermark.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/image_step.h"
#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/bitmap.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/files/file_io.h"
#include "raster/pipeline/row_sink.h"
#include "raster/raster_error.h"
#include "raster/stretch.h"

namespace qim {
namespace {

constexpr ImageStepStatuses<WatermarkStatus> kMarkStatuses{
    WatermarkStatus::NoMark, WatermarkStatus::MarkNotAFile, WatermarkStatus::MarkNotLoaded};

// The mark as it loads, at the size it is drawn: a mark that must shrink
// goes through the stretch a batch of rows at a time and is never held
// whole; only the fitted mark is. What fitting it finds waits until the
// mark has loaded, because a mark that does not load, and every step
// before the shrink, come first: a shrink that cannot be had, or sizes the
// command's arithmetic has no answer for, leave the rows only counted.
class FittedMark final : public RowSink {
 public:
  // Fitted into `result`, the origin's size once scaled; `no_width`, where
  // set, is what the command's arithmetic threw for that size.
  FittedMark(Size result, std::exception_ptr no_width)
      : result_(result), no_width_(std::move(no_width)) {}

  void Start(std::int32_t width, std::int32_t height) override {
    Choose({width, height});
    switch (way_) {
      case Way::kWhole:
        whole_.Start(width, height);
        return;
      case Way::kStretched:
        stretched_->Start(width, height);
        return;
      case Way::kHeld:
        counted_.resize(static_cast<std::size_t>(width));
        return;
    }
  }

  RowBatch Buffer() override {
    switch (way_) {
      case Way::kWhole:
        return whole_.Buffer();
      case Way::kStretched:
        return stretched_->Buffer();
      case Way::kHeld:
        break;
    }
    return {counted_.data(), 1};
  }

  void Commit(std::int32_t rows) override {
    switch (way_) {
      case Way::kWhole:
        whole_.Commit(rows);
        return;
      case Way::kStretched:
        stretched_->Commit(rows);
        return;
      case Way::kHeld:
        return;
    }
  }

  bool Adopt(TBitmap& whole) override {
    Choose({whole.Width(), whole.Height()});
    switch (way_) {
      case Way::kWhole:
        fitted_ = std::move(whole);
        way_ = Way::kHeld;
        return true;
      case Way::kStretched:
        return stretched_->Adopt(whole);
      case Way::kHeld:
        return true;
    }
    return true;
  }

  // Once the mark has loaded, in the order the steps come: what the
  // command's arithmetic could not answer, whether the shrink failed, and
  // the mark at its fitted size.
  void RethrowBeyondArithmetic() const {
    if (beyond_arithmetic_) std::rethrow_exception(beyond_arithmetic_);
  }
  [[nodiscard]] bool ShrinkFailed() const { return shrink_failed_; }
  [[nodiscard]] TBitmap Take() {
    switch (way_) {
      case Way::kWhole:
        return whole_.Take();
      case Way::kStretched:
        return stretched_->Take();
      case Way::kHeld:
        break;
    }
    return std::move(fitted_);
  }

 private:
  // kHeld: fitted_ is the mark, and rows that still come only count
  // towards its load.
  enum class Way : std::uint8_t { kWhole, kStretched, kHeld };

  // A mark that keeps its size is collected as it is. One fitted to a size
  // with no pixels is blank at once, as the stretch would make it.
  void Choose(Size mark) {
    way_ = Way::kHeld;
    Size fitted{0, 0};
    try {
      if (no_width_) std::rethrow_exception(no_width_);
      fitted = FittedMarkSize(result_, mark);
    } catch (...) {
      beyond_arithmetic_ = std::current_exception();
      return;
    }
    if (fitted == mark) {
      way_ = Way::kWhole;
      return;
    }
    try {
      if (fitted.width <= 0 || fitted.height <= 0 || mark.width <= 0 || mark.height <= 0) {
        fitted_ = NewBlankBitmap(fitted.width, fitted.height);
      } else {
        stretched_.emplace(mark.width, mark.height, fitted.width, fitted.height);
        way_ = Way::kStretched;
      }
    } catch (...) {
      shrink_failed_ = true;
    }
  }

  Size result_;
  std::exception_ptr no_width_;
  Way way_ = Way::kHeld;
  CollectedBitmap whole_;
  std::optional<StretchedBitmap> stretched_;
  TBitmap fitted_;
  std::vector<TPixel> counted_;  // room for one row that is only counted
  std::exception_ptr beyond_arithmetic_;
  bool shrink_failed_ = false;
};

// Where the mark comes from: the file a job names, or a bitmap in hand.
struct MarkSource {
  const TWatermark* job = nullptr;
  TBitmap* bitmap = nullptr;
};

// The steps between loading the origin and scaling it: the mark, loaded into
// the sink it is given, and for a file job that names a destination, that
// destination's folder. They give a status where one stops the job.
std::optional<WatermarkStatus> MarkSteps(const MarkSource& source, RowSink& mark,
                                         const Limits& limits) {
  if (source.job == nullptr) {
    HandOutRows(std::move(*source.bitmap), mark);
    return std::nullopt;
  }
  const TWatermark& job = *source.job;
  if (const auto stop = LoadImageStep(job.WatermarkFile, kMarkStatuses, mark, limits)) return stop;
  if (!job.DestinationFile.empty() && !IsExistingDirectory(DirectoryPart(job.DestinationFile)))
    return WatermarkStatus::DestinationFolderMissing;
  return std::nullopt;
}

struct WatermarkSettings {
  std::int32_t target_height;
  std::uint8_t jpeg_quality;
};

// Every step after loading the origin, over its rows as they come. A step
// that fails leaves the status it gives and the remaining rows are only
// counted, because the origin's own failure, found at its end, would come
// first. Nothing here throws: sizes the command's arithmetic has no answer
// for are kept and rethrown once the origin has loaded.
class WatermarkRows final : public RowConsumer {
 public:
  WatermarkRows(WatermarkSettings settings, const OutputTarget& target)
      : settings_(settings), target_(target) {}

  // Before the origin's first row is decoded, from the size its header
  // gives: the mark loaded (and shrunk as it loads) and every later step
  // readied, their failure kept for Finish.
  void Prepare(ImageSize origin, const MarkSource& mark_source, const Limits& limits) {
    try {
      PrepareSteps(origin.width, origin.height, mark_source, limits);
    } catch (...) {
      beyond_arithmetic_ = std::current_exception();
      failed_ = true;
    }
  }

  void Begin(std::int32_t width, std::int32_t height) override {
    if (width == source_width_ && height == source_height_) return;
    failed_ = true;
    beyond_arithmetic_ =
        std::make_exception_ptr(InternalError("watermark: origin's rows not of its size"));
  }

  void Consume(TPixel* rows, std::int32_t count) override {
    if (failed_) return;
    try {
      if (!encoder_)
        encoder_.emplace(result_.width, result_.height, settings_.jpeg_quality, *output_);
      if (stretcher_) {
        StretchRows(rows, count);
      } else {
        Emit(rows, count);
      }
    } catch (...) {
      Fail(WatermarkStatus::SavingFailed);
    }
  }

  [[nodiscard]] bool Idle() const noexcept override { return failed_; }

  // Once the origin has loaded: the job's status, with the JPEG written.
  WatermarkStatus Finish() {
    if (beyond_arithmetic_) std::rethrow_exception(beyond_arithmetic_);
    if (failed_) return status_;
    if (const auto stop = StepOrStatus(WatermarkStatus::SavingFailed, [&] {
          encoder_->Finish();
          output_->Commit();
        }))
      return *stop;
    return WatermarkStatus::Written;
  }

 private:
  void Fail(WatermarkStatus status) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
  }

  // The sizes are worked out outside the guards of the scaling and fitting
  // steps on purpose: 404 and 401 report that the stretch failed on the size
  // it was given. A width or fitted size beyond 32 bits, or a fitting product
  // that overflows 32 bits, is no size a stretch can be given, so none is
  // made and no step has failed: the command's own arithmetic has no answer.
  // The std::range_error or std::overflow_error is rethrown by Finish and the
  // front end's last resort gives 217 with a line that names it, which keeps
  // this apart from a stretch that ran out of memory or passed a limit.
  void PrepareSteps(std::int32_t width, std::int32_t height, const MarkSource& mark_source,
                    const Limits& limits) {
    source_width_ = width;
    source_height_ = height;
    result_ = {width, height};
    bool scaled = false;
    std::exception_ptr no_width;
    try {
      if (settings_.target_height > 0) {
        const std::int32_t new_width = WidthAtHeight({width, height}, settings_.target_height);
        // The same size is the same image: nothing to stretch.
        if (new_width != width || settings_.target_height != height) {
          result_ = {new_width > 0 ? new_width : 0, settings_.target_height};
          scaled = true;
        }
      }
    } catch (...) {
      no_width = std::current_exception();
    }

    FittedMark mark(result_, no_width);
    if (const auto stop = MarkSteps(mark_source, mark, limits)) return Fail(*stop);
    if (no_width) std::rethrow_exception(no_width);

    if (scaled) {
      if (const auto stop = StepOrStatus(WatermarkStatus::ScalingOriginFailed,
                                         [&] { PrepareStretch(width, height); }))
        return Fail(*stop);
    }
    mark.RethrowBeyondArithmetic();
    if (mark.ShrinkFailed()) return Fail(WatermarkStatus::ShrinkingMarkFailed);
    mark_ = mark.Take();

    mark_x_ = CentredOffset(result_.width, mark_.Width());
    mark_y_ = CentredOffset(result_.height, mark_.Height());
    if (const auto stop =
            StepOrStatus(WatermarkStatus::DrawingFailed, [&] { prepared_mark_.emplace(mark_); }))
      return Fail(*stop);

    if (const auto stop = StepOrStatus(WatermarkStatus::SavingFailed, [&] {
          CheckJpegEncodable(result_.width, result_.height);
          if (stretcher_) batch_.resize(RowPixels(kBatchRows));
          output_ = target_.Open();
        }))
      return Fail(*stop);
  }

  // A stretched bitmap may hold at most as many pixels as any other; its
  // rows are made a few at a time, but the limit stays the same.
  void PrepareStretch(std::int32_t width, std::int32_t height) {
    if (result_.width == 0) return;  // an empty result: saving it fails
    if (static_cast<std::uint64_t>(result_.width) * static_cast<std::uint64_t>(result_.height) >
        kMaxBitmapPixels)
      throw RasterError(FailureKind::TooLarge, "bitmap too large");
    stretcher_.emplace(width, height, result_.width, result_.height);
  }

  std::size_t RowPixels(std::int32_t rows) const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(result_.width);
  }

  void StretchRows(const TPixel* rows, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
      stretcher_->Push(rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(source_width_),
                       [&](const TPixel* row, std::int32_t) {
                         std::copy(row, row + result_.width, batch_.data() + RowPixels(batched_));
                         if (++batched_ == kBatchRows || emitted_ + batched_ == result_.height) {
                           Emit(batch_.data(), batched_);
                           batched_ = 0;
                         }
                       });
    }
  }

  void Emit(TPixel* rows, std::int32_t count) {
    prepared_mark_->DrawOverRows(rows, result_.width, emitted_, count, mark_x_, mark_y_);
    encoder_->WriteRows(rows, count);
    emitted_ += count;
  }

  static constexpr std::int32_t kBatchRows = 16;

  WatermarkSettings settings_;
  const OutputTarget& target_;

  TBitmap mark_;
  Size result_{0, 0};
  std::int32_t source_width_ = 0;
  std::int32_t source_height_ = 0;
  std::optional<RowStretcher> stretcher_;
  std::optional<PreparedSource> prepared_mark_;
  std::int32_t mark_x_ = 0;
  std::int32_t mark_y_ = 0;
  std::unique_ptr<JobOutput> output_;
  std::optional<JpegRowEncoder> encoder_;
  std::vector<TPixel> batch_;
  std::int32_t batched_ = 0;
  std::int32_t emitted_ = 0;

  bool failed_ = false;
  WatermarkStatus status_ = WatermarkStatus::Written;
  std::exception_ptr beyond_arithmetic_;
};

// The origin through every later step: it loads or gives OriginNotLoaded
// before any later step's status counts. `up_to_rows` reads its header
// into the image it is given, for the size the mark is fitted to; the mark
// loads next, on its own, and only then are the origin's rows decoded.
template <typename UpToRows>
WatermarkStatus WatermarkImage(UpToRows&& up_to_rows, WatermarkSettings settings,
                               const MarkSource& mark_source, const OutputTarget& target,
                               const Limits& limits) {
  std::optional<ImageUpToRows> image;
  if (StepOrStatus(WatermarkStatus::OriginNotLoaded, [&] { up_to_rows(image); }))
    return WatermarkStatus::OriginNotLoaded;
  WatermarkRows rows(settings, target);
  rows.Prepare(image->size(), mark_source, limits);
  if (!DecodeIntoConsumer(*image, rows, limits.tuning)) return WatermarkStatus::OriginNotLoaded;
  return rows.Finish();
}

WatermarkStatus WatermarkOrigin(std::string_view origin_name, Bytes origin,
                                WatermarkSettings settings, const MarkSource& mark_source,
                                const OutputTarget& target, const Limits& limits) {
  return WatermarkImage(
      [&](std::optional<ImageUpToRows>& image) {
        image.emplace(LoadableFormat(origin_name, origin), origin, limits);
      },
      settings, mark_source, target, limits);
}

WatermarkStatus Watermark(const TWatermark& job, const Limits& limits) {
  if (job.OriginFile.empty()) return WatermarkStatus::NoOrigin;
  if (!IsExistingFile(job.OriginFile)) return WatermarkStatus::OriginNotAFile;
  std::optional<OpenedFile> file;
  if (StepOrStatus(WatermarkStatus::OriginNotLoaded, [&] { file.emplace(job.OriginFile); }))
    return WatermarkStatus::OriginNotLoaded;

  const std::string& destination =
      job.DestinationFile.empty() ? job.OriginFile : job.DestinationFile;
  const WatermarkSettings settings{job.TargetHeight, job.JpegQuality};
  const MarkSource mark{.job = &job};
  const OutputTarget target = OutputTarget::File(destination);
  // A large PNG or JPEG is read a piece at a time, so that the job's memory
  // does not grow with the file.
  if (file->size() > kReadWholeBytes) {
    const ImageFormat* format = nullptr;
    if (StepOrStatus(WatermarkStatus::OriginNotLoaded,
                     [&] { format = FormatFromStart(job.OriginFile, *file); }))
      return WatermarkStatus::OriginNotLoaded;
    if (format != nullptr && ReadsInPieces(*format))
      return WatermarkImage(
          [&](std::optional<ImageUpToRows>& image) { image.emplace(*format, *file, limits); },
          settings, mark, target, limits);
  }
  std::vector<std::uint8_t> origin;
  if (StepOrStatus(WatermarkStatus::OriginNotLoaded, [&] { origin = file->ReadAll(); }))
    return WatermarkStatus::OriginNotLoaded;
  return WatermarkOrigin(job.OriginFile, origin, settings, mark, target, limits);
}

}  // namespace

WatermarkOutcome WatermarkedJpeg(std::string_view origin_name, Bytes origin, TBitmap mark,
                                 std::int32_t target_height, std::uint8_t jpeg_quality,
                                 const Limits& limits) {
  WatermarkOutcome outcome;
  outcome.status =
      WatermarkOrigin(origin_name, origin, {target_height, jpeg_quality},
                      MarkSource{.bitmap = &mark}, OutputTarget::Memory(outcome.jpeg), limits);
  if (outcome.status != WatermarkStatus::Written) outcome.jpeg.clear();
  return outcome;
}

std::int32_t TWatermark::Execute() { return Execute(TuningForThisMachine()); }
std::int32_t TWatermark::Execute(const Tuning& tuning) {
  return StatusValue(Watermark(*this, Limits(kMaxBitmapPixels, tuning)));
}

}  // namespace qim

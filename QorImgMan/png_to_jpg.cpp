#include "QorImgMan/png_to_jpg.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/statuses.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/file_io.h"

namespace qim {
namespace {

// The steps between loading the origin and converting it: for a file job,
// its destination.
using DestinationSteps = std::function<std::optional<PngToJpgStatus>()>;

// Every step after loading the origin, over its rows as they come, once its
// key colour is known. A step that fails leaves its status and the remaining
// rows are only counted: the origin's own failure would come first.
class FlattenedRows final : public RowConsumer {
 public:
  FlattenedRows(TPixel key, DestinationSteps destination_steps, OutputOpener open_output)
      : key_(key),
        destination_steps_(std::move(destination_steps)),
        open_output_(std::move(open_output)) {}

  void Begin(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
    try {
      if (const auto stop = destination_steps_()) return Fail(*stop);
      CheckJpegEncodable(width, height);
      output_ = open_output_();
    } catch (...) {
      Fail(PngToJpgStatus::ConvertingFailed);
    }
  }

  void Consume(TPixel* rows, std::int32_t count) override {
    if (failed_) return;
    try {
      if (!encoder_) encoder_.emplace(width_, height_, 100, *output_);
      FlattenRowsOverWhite(rows,
                           static_cast<std::size_t>(count) * static_cast<std::size_t>(width_), key_);
      encoder_->WriteRows(rows, count);
    } catch (...) {
      Fail(PngToJpgStatus::ConvertingFailed);
    }
  }

  // Once the origin has loaded: the job's status, with the JPEG written.
  PngToJpgStatus Finish() {
    if (failed_) return status_;
    if (const auto stop = StepOrStatus(PngToJpgStatus::ConvertingFailed, [&] {
          encoder_->Finish();
          output_->Commit();
        }))
      return *stop;
    return PngToJpgStatus::Written;
  }

 private:
  void Fail(PngToJpgStatus status) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
  }

  TPixel key_;
  DestinationSteps destination_steps_;
  OutputOpener open_output_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::unique_ptr<JobOutput> output_;
  std::optional<JpegRowEncoder> encoder_;
  bool failed_ = false;
  PngToJpgStatus status_ = PngToJpgStatus::Written;
};

// Collects an image's rows unless it has more than `most` pixels; then it
// stops the decoder as soon as the size is known.
class WholeIfSmall final : public RowSink {
 public:
  struct TooLarge {};
  explicit WholeIfSmall(std::uint64_t most) : most_(most) {}
  void Start(std::int32_t width, std::int32_t height) override {
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > most_)
      throw TooLarge{};
    collected_.Start(width, height);
  }
  RowBatch Buffer() override { return collected_.Buffer(); }
  void Commit(std::int32_t rows) override { collected_.Commit(rows); }
  bool Adopt(TBitmap& whole) override { return collected_.Adopt(whole); }
  [[nodiscard]] TBitmap Take() { return collected_.Take(); }

 private:
  std::uint64_t most_;
  CollectedBitmap collected_;
};

// Every step after the key colour is known, over the origin's rows as
// `decode` gives them.
PngToJpgStatus FlattenDecoded(TPixel key, const RowDecoder& decode,
                              DestinationSteps destination_steps, OutputOpener open_output,
                              Overlap overlap) {
  FlattenedRows rows(key, std::move(destination_steps), std::move(open_output));
  if (!DecodeIntoConsumer(decode, rows, overlap)) return PngToJpgStatus::OriginNotLoaded;
  return rows.Finish();
}

PngToJpgStatus FlattenWhole(TBitmap whole, DestinationSteps destination_steps,
                            OutputOpener open_output, Overlap overlap) {
  FlattenedRows rows(whole.At(0, whole.Height() - 1), std::move(destination_steps),
                     std::move(open_output));
  // The rows of a bitmap in memory cannot fail to load.
  HandOutToConsumer(std::move(whole), rows, overlap);
  return rows.Finish();
}

// A PNG has its chunks walked once: the walk gives the size that settles
// whether it is kept whole, and serves the search for its key colour and
// the decoding alike.
PngToJpgStatus FlattenPng(const ImageFormat& format, const PngBytes& bytes,
                          DestinationSteps destination_steps, OutputOpener open_output,
                          Overlap overlap, const Limits& limits, std::uint64_t kept_whole_pixels) {
  std::optional<LoadedPng> png;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { png.emplace(format, bytes, limits); }))
    return PngToJpgStatus::OriginNotLoaded;
  if (png->pixels() <= kept_whole_pixels) {
    TBitmap whole;
    if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] {
          CollectedBitmap collected;
          png->DecodeRows(collected);
          whole = collected.Take();
        }))
      return PngToJpgStatus::OriginNotLoaded;
    return FlattenWhole(std::move(whole), std::move(destination_steps), std::move(open_output),
                        overlap);
  }
  TPixel key{};
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { key = png->BottomLeftPixel(); }))
    return PngToJpgStatus::OriginNotLoaded;
  return FlattenDecoded(
      key, [&](RowSink& sink) { png->DecodeRows(sink); }, std::move(destination_steps),
      std::move(open_output), overlap);
}

// The key colour is the loaded image's bottom-left pixel, needed before the
// first row is blended. A large image of a streaming format has it found in
// a first pass that keeps nothing, then streams; any other image is decoded
// whole, as a format without streaming would be anyway, and its rows handed
// out from there.
PngToJpgStatus FlattenOrigin(std::string_view origin_name, Bytes origin,
                             DestinationSteps destination_steps, OutputOpener open_output,
                             Overlap overlap, const Limits& limits,
                             std::uint64_t kept_whole_pixels) {
  const ImageFormat* format = nullptr;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                   [&] { format = &LoadableFormat(origin_name, origin); }))
    return PngToJpgStatus::OriginNotLoaded;
  if (ReadsAsLoadedPng(*format))
    return FlattenPng(*format, PngBytes(origin), std::move(destination_steps),
                      std::move(open_output), overlap, limits, kept_whole_pixels);

  TBitmap whole;
  bool too_large_to_keep = false;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] {
        if (format->streams) {
          WholeIfSmall small(kept_whole_pixels);
          try {
            DecodeImageRows(*format, origin, small, limits);
            whole = small.Take();
          } catch (const WholeIfSmall::TooLarge&) {
            too_large_to_keep = true;
          }
        } else {
          CollectedBitmap collected;
          DecodeImageRows(*format, origin, collected, limits);
          whole = collected.Take();
        }
      }))
    return PngToJpgStatus::OriginNotLoaded;

  if (too_large_to_keep) {
    TPixel key{};
    if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                     [&] { key = LoadedBottomLeftPixel(*format, origin, limits); }))
      return PngToJpgStatus::OriginNotLoaded;
    return FlattenDecoded(
        key, [&](RowSink& sink) { DecodeImageRows(*format, origin, sink, limits); },
        std::move(destination_steps), std::move(open_output), overlap);
  }
  return FlattenWhole(std::move(whole), std::move(destination_steps), std::move(open_output),
                      overlap);
}

// An origin up to this size is read whole; a larger one that is a PNG is
// read from its file a piece at a time, so its bytes are never all held.
constexpr std::uint64_t kReadWholeBytes = std::uint64_t{4} << 20;

// The format of a large origin where its first bytes settle it; null where
// the whole file is needed for that.
const ImageFormat* FormatFromStart(std::string_view origin_name, const OpenedFile& origin) {
  std::array<std::uint8_t, kFormatStartBytes> start{};
  origin.ReadAt(0, start);
  return ChooseFormatFromStart(origin_name, start);
}

PngToJpgStatus PngToJpg(const TPng_To_Jpg& job, Overlap overlap) {
  if (job.OriginFile.empty()) return PngToJpgStatus::NoOrigin;
  if (!IsExistingFile(job.OriginFile)) return PngToJpgStatus::OriginNotAFile;
  std::optional<OpenedFile> file;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { file.emplace(job.OriginFile); }))
    return PngToJpgStatus::OriginNotLoaded;

  const DestinationSteps destination_steps = [&job]() -> std::optional<PngToJpgStatus> {
    if (job.DestinationFile.empty()) return PngToJpgStatus::NoDestination;
    if (!IsExistingDirectory(DirectoryPart(job.DestinationFile)))
      return PngToJpgStatus::DestinationFolderMissing;
    return std::nullopt;
  };
  if (file->size() > kReadWholeBytes) {
    const ImageFormat* format = nullptr;
    if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                     [&] { format = FormatFromStart(job.OriginFile, *file); }))
      return PngToJpgStatus::OriginNotLoaded;
    if (format != nullptr && ReadsAsLoadedPng(*format))
      return FlattenPng(*format, PngBytes(*file), destination_steps,
                        FileOutputFor(job.DestinationFile), overlap, {}, kKeptWholePixels);
  }
  std::vector<std::uint8_t> origin;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { origin = file->ReadAll(); }))
    return PngToJpgStatus::OriginNotLoaded;
  return FlattenOrigin(job.OriginFile, origin, destination_steps,
                       FileOutputFor(job.DestinationFile), overlap, {}, kKeptWholePixels);
}

}  // namespace

PngToJpgOutcome FlattenedJpeg(std::string_view origin_name, Bytes origin, Overlap overlap,
                              const Limits& limits, std::uint64_t kept_whole_pixels) {
  PngToJpgOutcome outcome;
  outcome.status = FlattenOrigin(origin_name, origin, [] { return std::optional<PngToJpgStatus>(); },
                                 MemoryOutputInto(outcome.jpeg), overlap, limits, kept_whole_pixels);
  if (outcome.status != PngToJpgStatus::Written) outcome.jpeg.clear();
  return outcome;
}

std::int32_t TPng_To_Jpg::Execute() { return Execute(Overlap::Auto); }
std::int32_t TPng_To_Jpg::Execute(Overlap overlap) { return StatusValue(PngToJpg(*this, overlap)); }

}  // namespace qim

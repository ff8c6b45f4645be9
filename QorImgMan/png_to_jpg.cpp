#include "QorImgMan/png_to_jpg.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "QorImgMan/file_checks.h"
#include "QorImgMan/image_step.h"
#include "QorImgMan/statuses.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/files/file_io.h"
#include "raster/pipeline/helper_thread.h"

namespace qim {
namespace {

// The steps between loading the origin and converting it: for a file job,
// its destination's name and folder.
std::optional<PngToJpgStatus> DestinationStatus(const OutputTarget& target) {
  if (!target.is_file()) return std::nullopt;
  if (target.path().empty()) return PngToJpgStatus::NoDestination;
  if (!IsExistingDirectory(DirectoryPart(target.path())))
    return PngToJpgStatus::DestinationFolderMissing;
  return std::nullopt;
}

// A key colour with alpha 0 flattens as no key at all (draw.h).
constexpr TPixel kNoKey{0, 0, 0, 0};

// The colours of the rows flattened before the key colour was known: opaque
// ones exactly, by their 24 bits of colour, the others by a hash of all 32
// bits, which at worst finds a colour that was not there.
class ColoursSeen {
  static constexpr std::size_t kWords = (std::size_t{1} << 24) / 64;

 public:
  static constexpr std::size_t kBytes = 2 * kWords * sizeof(std::uint64_t);

  ColoursSeen() : opaque_(kWords), translucent_(kWords) {}

  void Note(const TPixel* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = Bits(pixels[i]);
      if (v >= 0xFF000000u) {
        Set(opaque_, v & 0xFFFFFFu);
      } else if (v > 0x00FFFFFFu) {
        Set(translucent_, Hash(v));
      }
    }
  }

  [[nodiscard]] bool MayHold(TPixel p) const {
    const std::uint32_t v = Bits(p);
    if (v >= 0xFF000000u) return Has(opaque_, v & 0xFFFFFFu);
    return v > 0x00FFFFFFu && Has(translucent_, Hash(v));
  }

 private:
  static std::uint32_t Bits(TPixel p) {
    return std::uint32_t{p.B} | std::uint32_t{p.G} << 8 | std::uint32_t{p.R} << 16 |
           std::uint32_t{p.A} << 24;
  }
  static std::uint32_t Hash(std::uint32_t v) { return (v * 0x9E3779B1u) >> 8; }
  static void Set(std::vector<std::uint64_t>& bits, std::uint32_t i) {
    bits[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  static bool Has(const std::vector<std::uint64_t>& bits, std::uint32_t i) {
    return (bits[i >> 6] >> (i & 63) & 1) != 0;
  }

  std::vector<std::uint64_t> opaque_;
  std::vector<std::uint64_t> translucent_;
};

// Whether rows flattened with no key would have come out otherwise with
// `key`: only a pixel of the key's colour changes, to white, and only where
// it would not have been white anyway.
bool KeyChangesGuessedRows(TPixel key, const ColoursSeen& seen) {
  if (key.A == 0) return false;
  TPixel flattened = key;
  FlattenRowsOverWhite(&flattened, 1, kNoKey);
  return flattened != TPixel{255, 255, 255, 255} && seen.MayHold(key);
}

// The bottom-left pixel looked for on a helper thread beside the first pass
// over the rows. It has nothing to say until it has found the pixel; a
// search that fails, or whose thread cannot start, never finds it, and the
// decoding meets the same fault on its own. The PNG must outlive it.
class KeySearch {
 public:
  // Besides its stack the search reads the file through a buffer, inflates
  // on ISA-L's state and takes the filtered bytes a piece at a time.
  KeySearch(const CheckedPng& png, PathsTaken* paths) {
    constexpr std::uint64_t kOwnBytes = std::uint64_t{1} << 20;
    // Without a thread the key colour waits for the last row.
    const bool started = thread_.Start(
        [this, &png] {
          try {
            if (const std::optional<TPixel> pixel = png.BottomLeftPixelUnlessStopped(stop_)) {
              pixel_ = *pixel;
              found_.store(true, std::memory_order_release);
            }
          } catch (...) {
            // The decoding finds the same fault, or was done with the search.
          }
        },
        kOwnBytes);
    if (started && paths != nullptr) {
      ++paths->helper_threads;
      ++paths->key_searches;
    }
  }
  // Stops the search where it is and waits for its thread.
  ~KeySearch() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.Join();
  }
  KeySearch(const KeySearch&) = delete;
  KeySearch& operator=(const KeySearch&) = delete;

  // The pixel once found; from any thread.
  [[nodiscard]] std::optional<TPixel> Found() const {
    if (!found_.load(std::memory_order_acquire)) return std::nullopt;
    return pixel_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  TPixel pixel_{};  // written before found_
  HelperThread thread_;
};

// Every step after loading the origin, over its rows as they come. A step
// that fails leaves its status and the remaining rows are only counted: the
// origin's own failure would come first.
//
// The key colour is known from the start, or guessed: rows are then
// flattened as if it had alpha 0 until it is known, from the search beside
// the decoding or at the latest from the last row. Where that guess turns
// out to have changed a row, the output so far is dropped and the rows are
// wanted again, for a second pass with the key known.
class FlattenedRows final : public RowConsumer {
 public:
  FlattenedRows(TPixel key, const OutputTarget& target) : key_(key), target_(target) {}

  // `search` may be null; it must outlive the first pass.
  FlattenedRows(const KeySearch* search, std::unique_ptr<ColoursSeen> seen,
                const OutputTarget& target)
      : key_(kNoKey), target_(target), search_(search), guessing_(true), seen_(std::move(seen)) {}

  void Begin(std::int32_t width, std::int32_t height) override {
    // Every step before the rows was taken before the first pass.
    if (begun_) return;
    begun_ = true;
    width_ = width;
    height_ = height;
    try {
      if (const auto stop = DestinationStatus(target_)) return Fail(*stop);
      CheckJpegEncodable(width, height);
      output_ = target_.Open();
    } catch (...) {
      Fail(PngToJpgStatus::ConvertingFailed);
    }
  }

  void Consume(TPixel* rows, std::int32_t count) override {
    if (failed_ || WantsRowsAgain()) return;
    try {
      const std::size_t pixels = static_cast<std::size_t>(count) * static_cast<std::size_t>(width_);
      if (guessing_) SettleKey(rows, count);
      if (WantsRowsAgain()) return;
      if (!encoder_) encoder_.emplace(width_, height_, 100, *output_);
      if (guessing_) seen_->Note(rows, pixels);
      FlattenRowsOverWhite(rows, pixels, guessing_ ? kNoKey : key_);
      encoder_->WriteRows(rows, count);
      rows_done_ += count;
    } catch (...) {
      Fail(PngToJpgStatus::ConvertingFailed);
    }
  }

  [[nodiscard]] bool WantsRowsAgain() const noexcept override {
    return wants_again_.load(std::memory_order_relaxed);
  }

  [[nodiscard]] bool Idle() const noexcept override { return failed_; }

  // A guess waits on the search: rows that came as fast as the search
  // inflates would reach a repeated key colour before it answers, and
  // take a second pass. The search is set only between passes.
  [[nodiscard]] bool RowsMayHurry() const noexcept override {
    return search_ == nullptr || search_->Found().has_value();
  }

  // Between the passes: the second one flattens with the key known, into a
  // new output.
  void PrepareSecondPass() {
    wants_again_.store(false, std::memory_order_relaxed);
    search_ = nullptr;
    seen_.reset();
    rows_done_ = 0;
    if (failed_) return;
    try {
      output_ = target_.Open();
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

  // The key colour is known once the search has found it, and in the batch
  // holding the last row from that row's first pixel. The rows flattened
  // before either are wanted again if it would have changed them; the
  // output dropped here leaves nothing behind.
  void SettleKey(const TPixel* rows, std::int32_t count) {
    std::optional<TPixel> key;
    if (rows_done_ + count == height_) {
      key = rows[static_cast<std::size_t>(count - 1) * static_cast<std::size_t>(width_)];
    } else if (search_ != nullptr) {
      key = search_->Found();
    }
    if (!key) return;
    guessing_ = false;
    key_ = *key;
    if (rows_done_ > 0 && KeyChangesGuessedRows(key_, *seen_)) {
      encoder_.reset();
      output_.reset();
      wants_again_.store(true, std::memory_order_relaxed);
    }
  }

  TPixel key_;
  const OutputTarget& target_;
  const KeySearch* search_ = nullptr;
  bool guessing_ = false;
  std::unique_ptr<ColoursSeen> seen_;
  std::int32_t rows_done_ = 0;  // in this pass
  std::atomic<bool> wants_again_{false};
  bool begun_ = false;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::unique_ptr<JobOutput> output_;
  std::optional<JpegRowEncoder> encoder_;
  bool failed_ = false;
  PngToJpgStatus status_ = PngToJpgStatus::Written;
};

// Every step after the key colour is known, over the rows of `image` (an
// ImageUpToRows or a CheckedPng).
template <typename Image>
PngToJpgStatus FlattenDecoded(TPixel key, Image& image, const OutputTarget& target,
                              const Tuning& tuning) {
  FlattenedRows rows(key, target);
  if (!DecodeIntoConsumer(image, rows, tuning)) return PngToJpgStatus::OriginNotLoaded;
  return rows.Finish();
}

PngToJpgStatus FlattenWhole(TBitmap whole, const OutputTarget& target, const Tuning& tuning) {
  FlattenedRows rows(whole.At(0, whole.Height() - 1), target);
  // The rows of a bitmap in memory cannot fail to load.
  HandOutToConsumer(std::move(whole), rows, tuning);
  return rows.Finish();
}

// The rows of `image` collected whole, then flattened from there.
template <typename Image>
PngToJpgStatus FlattenCollected(Image& image, const OutputTarget& target, const Tuning& tuning) {
  TBitmap whole;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] {
        CollectedBitmap collected;
        image.DecodeRows(collected);
        whole = collected.Take();
      }))
    return PngToJpgStatus::OriginNotLoaded;
  return FlattenWhole(std::move(whole), target, tuning);
}

// A large PNG is flattened before its key colour is known where the tuning
// says so.
bool GuessesKey(const Tuning& tuning) {
  return tuning.key_colour != KeyColourWay::kSearchFirst;
}

// The rows decoded once while the key colour is unknown, and once more where
// the guess turns out to have changed a row: where the key colour appears
// above the last row (an opaque photo may repeat it), or where a translucent
// key's place in the hash was taken by another colour. Where the search
// finds the key early, the first pass stops there and the second starts
// early too.
PngToJpgStatus FlattenGuessingKey(CheckedPng& png, std::unique_ptr<ColoursSeen> seen,
                                  const OutputTarget& target, const Tuning& tuning) {
  std::unique_ptr<KeySearch> search;
  if (tuning.key_colour == KeyColourWay::kGuessWithSearch) {
    try {
      search = std::make_unique<KeySearch>(png, tuning.paths);
    } catch (const std::bad_alloc&) {
      // The last row gives the key colour all the same.
    }
  }
  FlattenedRows rows(search.get(), std::move(seen), target);
  DecodedPass pass = DecodePass(png, rows, tuning);
  // Once the first pass is over the key colour is known: a search still
  // running is stopped rather than left to compete with what follows.
  search.reset();
  if (pass != DecodedPass::kNotLoaded && rows.WantsRowsAgain()) {
    rows.PrepareSecondPass();
    pass = DecodePass(png, rows, tuning);
  }
  if (pass != DecodedPass::kLoaded) return PngToJpgStatus::OriginNotLoaded;
  return rows.Finish();
}

// A PNG has its chunks walked once: the walk gives the size that settles
// whether it is kept whole, and serves the search for its key colour and
// the decoding alike.
PngToJpgStatus FlattenPng(const PngBytes& bytes, const OutputTarget& target, const Limits& limits,
                          std::uint64_t kept_whole_pixels) {
  const Tuning& tuning = limits.tuning;
  std::optional<CheckedPng> png;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { png.emplace(bytes, limits); }))
    return PngToJpgStatus::OriginNotLoaded;
  if (png->pixels() <= kept_whole_pixels) return FlattenCollected(*png, target, tuning);
  if (GuessesKey(tuning)) {
    // Without room for the record of colours the key is searched for first,
    // as with fewer CPUs.
    std::unique_ptr<ColoursSeen> seen;
    try {
      if (HelperMayTake(ColoursSeen::kBytes)) seen = std::make_unique<ColoursSeen>();
    } catch (const std::bad_alloc&) {
    }
    if (seen) return FlattenGuessingKey(*png, std::move(seen), target, tuning);
  }
  TPixel key{};
  if (tuning.paths != nullptr) ++tuning.paths->key_searches;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { key = png->BottomLeftPixel(); }))
    return PngToJpgStatus::OriginNotLoaded;
  return FlattenDecoded(key, *png, target, tuning);
}

// The key colour is the loaded image's bottom-left pixel, needed before the
// first row is blended. A large image of a streaming format has it found in
// a first pass that keeps nothing, then streams; any other image is decoded
// whole, as a format without streaming would be anyway, and its rows handed
// out from there.
PngToJpgStatus FlattenOrigin(std::string_view origin_name, Bytes origin, const OutputTarget& target,
                             const Limits& limits, std::uint64_t kept_whole_pixels) {
  const ImageFormat* format = nullptr;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                   [&] { format = &LoadableFormat(origin_name, origin); }))
    return PngToJpgStatus::OriginNotLoaded;
  if (ReadsAsCheckedPng(*format))
    return FlattenPng(PngBytes(origin), target, limits, kept_whole_pixels);

  // A format that does not stream is whole once its size is known.
  std::optional<ImageUpToRows> image;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                   [&] { image.emplace(*format, origin, limits); }))
    return PngToJpgStatus::OriginNotLoaded;
  const ImageSize size = image->size();
  if (format->streams &&
      std::uint64_t(size.width) * std::uint64_t(size.height) > kept_whole_pixels) {
    TPixel key{};
    if (limits.tuning.paths != nullptr) ++limits.tuning.paths->key_searches;
    if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                     [&] { key = LoadedBottomLeftPixel(*format, origin, limits); }))
      return PngToJpgStatus::OriginNotLoaded;
    return FlattenDecoded(key, *image, target, limits.tuning);
  }
  return FlattenCollected(*image, target, limits.tuning);
}

PngToJpgStatus PngToJpg(const TPng_To_Jpg& job, const Limits& limits) {
  if (job.OriginFile.empty()) return PngToJpgStatus::NoOrigin;
  if (!IsExistingFile(job.OriginFile)) return PngToJpgStatus::OriginNotAFile;
  std::optional<OpenedFile> file;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { file.emplace(job.OriginFile); }))
    return PngToJpgStatus::OriginNotLoaded;

  const OutputTarget target = OutputTarget::File(job.DestinationFile);
  if (file->size() > kReadWholeBytes) {
    const ImageFormat* format = nullptr;
    if (StepOrStatus(PngToJpgStatus::OriginNotLoaded,
                     [&] { format = FormatFromStart(job.OriginFile, *file); }))
      return PngToJpgStatus::OriginNotLoaded;
    if (format != nullptr && ReadsAsCheckedPng(*format))
      return FlattenPng(PngBytes(*file), target, limits, kKeptWholePixels);
  }
  std::vector<std::uint8_t> origin;
  if (StepOrStatus(PngToJpgStatus::OriginNotLoaded, [&] { origin = file->ReadAll(); }))
    return PngToJpgStatus::OriginNotLoaded;
  return FlattenOrigin(job.OriginFile, origin, target, limits, kKeptWholePixels);
}

}  // namespace

PngToJpgOutcome FlattenedJpeg(std::string_view origin_name, Bytes origin, const Limits& limits,
                              std::uint64_t kept_whole_pixels) {
  PngToJpgOutcome outcome;
  outcome.status = FlattenOrigin(origin_name, origin, OutputTarget::Memory(outcome.jpeg), limits,
                                 kept_whole_pixels);
  if (outcome.status != PngToJpgStatus::Written) outcome.jpeg.clear();
  return outcome;
}

std::int32_t TPng_To_Jpg::Execute() { return Execute(TuningForThisMachine()); }
std::int32_t TPng_To_Jpg::Execute(const Tuning& tuning) {
  return StatusValue(PngToJpg(*this, Limits(kMaxBitmapPixels, tuning)));
}

}  // namespace qim

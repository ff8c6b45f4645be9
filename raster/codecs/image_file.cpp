/*
 * Turns image bytes into a whole bitmap, rows for a sink, or just the bottom-left pixel.
 * LoadableFormat settles the format, then DecodeImageRows runs its decoder through LoadedRows into
 * the caller's sink. ImageUpToRows splits that work: its constructor finds the size, and one later
 * DecodeRows call delivers the rows.
 */
#include "raster/codecs/image_file.h"

#include <new>
#include <utility>

#include "raster/files/file_io.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// Keeps one batch of rows and, of the last row, its first pixel.
class BottomLeftOnly final : public RowSink {
 public:
  void Start(std::int32_t width, std::int32_t height) override {
    width_ = static_cast<std::size_t>(width);
    height_ = height;
    rows_ = RowsPerBatch(kHandOverBytes, width, height);
    buffer_.resize(static_cast<std::size_t>(rows_) * width_);
  }
  // The last batch is cut to the rows still due: with height 10 and 4 rows a batch, it offers 4,
  // 4, then 2. Each batch overwrites the one before.
  RowBatch Buffer() override { return {buffer_.data(), std::min(rows_, height_ - given_)}; }
  void Commit(std::int32_t rows) override {
    given_ += rows;
    // Only the batch that completes the height holds the bottom row. If it has 2 rows, the pixel
    // sits at index 1 * width_.
    if (given_ == height_) pixel_ = buffer_[static_cast<std::size_t>(rows - 1) * width_];
  }
  bool Adopt(TBitmap& whole) override {
    pixel_ = whole.At(0, whole.Height() - 1);
    return true;
  }
  TPixel pixel() const { return pixel_; }

 private:
  std::int32_t rows_ = 0;
  std::size_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t given_ = 0;
  std::vector<TPixel> buffer_;
  TPixel pixel_{};
};

template <typename Step>
void FailingAsTheLoader(Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    // Decoders let std::bad_alloc from their own buffers pass; this is where
    // it becomes a failure like any other.
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  }
}

}  // namespace

// Unlike DecodeImageData, this feeds the collector directly, without LoadedRows, and lets
// std::bad_alloc through.
TBitmap CollectRows(StreamDecoder decode, Bytes data, const Limits& limits) {
  CollectedBitmap collected;
  decode(data, limits, collected);
  return collected.Take();
}

// The result refers to a row of the constant table, so it does not depend on data or file_name
// staying alive.
const ImageFormat& LoadableFormat(std::string_view file_name, Bytes data) {
  const ImageFormat* format = ChooseFormat(file_name, data);
  if (format == nullptr) throw RasterError(FailureKind::Unsupported, "unknown format");
  if (format->decode == nullptr)
    throw RasterError(FailureKind::Unsupported, "format not supported");
  return *format;
}

void DecodeImageRows(const ImageFormat& format, Bytes data, RowSink& sink, const Limits& limits) {
  FailingAsTheLoader([&] {
    LoadedRows loaded(sink, format.always_opaque);
    format.decode(data, limits, loaded);
    // Completeness can only be judged once the decoder has returned.
    loaded.CheckComplete();
  });
}

TPixel LoadedBottomLeftPixel(const ImageFormat& format, Bytes data, const Limits& limits) {
  TPixel pixel{};
  if (format.bottom_left != nullptr) {
    FailingAsTheLoader(
        [&] { pixel = format.bottom_left(data, limits); });
    // The shortcut bypasses LoadedRows, so a fully transparent pixel is cleared here: colours 10,
    // 20, 30 with alpha 0 become all zeros, while alpha 1 is left alone.
    if (pixel.A == 0 && !format.always_opaque) pixel = TPixel{0, 0, 0, 0};
    return pixel;
  }
  BottomLeftOnly last;
  DecodeImageRows(format, data, last, limits);
  return last.pixel();
}

// The decoder's address identifies the format, not its name. The cast picks the streaming overload
// of DecodePng over the one returning a bitmap.
bool ReadsAsCheckedPng(const ImageFormat& format) {
  return format.decode == static_cast<StreamDecoder>(DecodePng);
}

namespace {

bool ReadsAsJpegUpToRows(const ImageFormat& format) {
  return format.decode == static_cast<StreamDecoder>(DecodeJpeg);
}

}  // namespace

bool ReadsInPieces(const ImageFormat& format) {
  return ReadsAsCheckedPng(format) || ReadsAsJpegUpToRows(format);
}

// The bytes in memory or the opened file, read up to the rows alike.
template <typename Source>
bool ImageUpToRows::ReadUpToRows(const ImageFormat& format, const Source& source,
                                 const Limits& limits) {
  if (ReadsAsCheckedPng(format)) {
    // Its chunks are walked once, here, for the rows as well.
    png_.emplace(PngBytes(source), limits);
    size_ = {png_->width(), png_->height()};
    return true;
  }
  if (ReadsAsJpegUpToRows(format)) {
    FailingAsTheLoader([&] { size_ = jpeg_.emplace(source, limits).size(); });
    return true;
  }
  // Neither png_ nor jpeg_ is set now, so the caller must decode the whole image or fail.
  return false;
}

ImageUpToRows::ImageUpToRows(const ImageFormat& format, Bytes data, const Limits& limits)
    : always_opaque_(format.always_opaque) {
  if (ReadUpToRows(format, data, limits)) return;
  CollectedBitmap collected;
  // Other formats are decoded in full just to learn the size, so the bitmap stays in memory until
  // DecodeRows.
  DecodeImageRows(format, data, collected, limits);
  whole_ = collected.Take();
  size_ = {whole_->Width(), whole_->Height()};
}

ImageUpToRows::ImageUpToRows(const ImageFormat& format, const OpenedFile& file,
                             const Limits& limits)
    : always_opaque_(format.always_opaque) {
  // Callers must check ReadsInPieces first, as an opened file has no whole-image fallback here.
  if (!ReadUpToRows(format, file, limits)) throw InternalError("image: format not read in pieces");
}

void ImageUpToRows::DecodeRows(RowSink& sink) {
  if (png_) return png_->DecodeRows(sink);
  FailingAsTheLoader([&] {
    // Emptying whole_ before handing it out makes a second call reach the throw below. These rows
    // already went through LoadedRows in the constructor; the JPEG rows have yet to.
    if (whole_) return HandOutRows(*std::exchange(whole_, std::nullopt), sink);
    if (!jpeg_) throw InternalError("image: rows decoded twice");
    LoadedRows loaded(sink, always_opaque_);
    jpeg_->DecodeRows(loaded);
    loaded.CheckComplete();
  });
}

TBitmap DecodeImageData(std::string_view file_name, Bytes data, const Limits& limits) {
  CollectedBitmap collected;
  DecodeImageRows(LoadableFormat(file_name, data), data, collected, limits);
  return collected.Take();
}

// The name both locates the file and supplies the extension's point in choosing the format.
TBitmap LoadImageFile(const std::string& file_name) {
  const std::vector<std::uint8_t> data = ReadRegularFile(file_name);
  return DecodeImageData(file_name, data);
}

}  // namespace qim

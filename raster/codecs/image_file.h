#pragma once
// Loading an image file: read it whole, choose the format by the scoring
// table, decode, and clear every fully transparent pixel to (0, 0, 0, 0).
// The same steps serve a whole bitmap and a stream of rows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/formats.h"
#include "raster/codecs/png.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

[[nodiscard]] TBitmap LoadImageFile(const std::string& file_name);

// The byte-level core of LoadImageFile: the name only lends its extension.
// The declared size is held both to `limits` and to what the image's data
// pays for at its format's price; beyond either it fails as "too large".
[[nodiscard]] TBitmap DecodeImageData(std::string_view file_name, Bytes data,
                                      const Limits& limits = {});

// The format that decodes `data`; fails as the loader does for a format
// that is unknown or recognised but refused.
[[nodiscard]] const ImageFormat& LoadableFormat(std::string_view file_name, Bytes data);

// Decodes `data` in `format` into `sink` with the loader's limits, checks and
// clearing: `sink` sees the rows DecodeImageData's bitmap would hold. Fails
// (RasterError, out of memory included) exactly when DecodeImageData fails.
void DecodeImageRows(const ImageFormat& format, Bytes data, RowSink& sink,
                     const Limits& limits = {});

// The bottom-left pixel of the image DecodeImageData would give, found
// without keeping the image. Fails when the format's quick way fails, which
// it does only for data that does not load at all.
[[nodiscard]] TPixel LoadedBottomLeftPixel(const ImageFormat& format, Bytes data,
                                           const Limits& limits = {});

// Whether LoadedPng reads images of `format`: PNG.
[[nodiscard]] bool ReadsAsLoadedPng(const ImageFormat& format);

// An image of a format ReadsAsLoadedPng takes, in memory or in an opened
// file read in pieces, with its chunks walked once for any number of
// passes over its pixels. Its bottom-left pixel and its rows are those
// LoadedBottomLeftPixel and DecodeImageRows give for the same bytes, under
// the same limits, and it fails where they fail.
class LoadedPng {
 public:
  // Fails where DecodeImageRows fails before its first row.
  LoadedPng(const ImageFormat& format, PngBytes bytes, const Limits& limits = {});

  [[nodiscard]] std::uint64_t pixels() const { return png_.pixels(); }
  [[nodiscard]] std::int32_t width() const { return png_.width(); }
  [[nodiscard]] std::int32_t height() const { return png_.height(); }
  [[nodiscard]] bool interlaced() const { return png_.interlaced(); }
  [[nodiscard]] TPixel BottomLeftPixel() const;
  // The same looked for beside DecodeRows, as the PNG holds it: a pixel of
  // alpha 0 is not yet cleared to (0, 0, 0, 0).
  [[nodiscard]] std::unique_ptr<PngBottomLeftSearch> SearchBottomLeftPixel() const {
    return std::make_unique<PngBottomLeftSearch>(png_);
  }
  // May run more than once.
  void DecodeRows(RowSink& sink) const;

 private:
  bool always_opaque_;
  CheckedPng png_;
};

// An image read up to its first row: every check before it passed and its
// size known, so that a job can ready what the rows go through before any
// of them is decoded. A format that decodes whole is decoded here, as it
// would be before its first row anyway; the others keep no pixels yet.
class ImageUpToRows {
 public:
  // Fails where DecodeImageRows fails before its first row. `data` must
  // outlive the image.
  ImageUpToRows(const ImageFormat& format, Bytes data, const Limits& limits = {});

  // The size DecodeRows starts its sink with.
  [[nodiscard]] ImageSize size() const { return size_; }
  // The rows DecodeImageRows gives, failing where it fails; runs once.
  void DecodeRows(RowSink& sink);

 private:
  bool always_opaque_;
  ImageSize size_;
  std::optional<LoadedPng> png_;
  std::optional<JpegUpToRows> jpeg_;
  std::optional<TBitmap> whole_;
};

}  // namespace qim

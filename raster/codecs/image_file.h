#pragma once
// Loading an image file: read it whole, choose the format by the scoring
// table, decode, and clear every fully transparent pixel to (0, 0, 0, 0).
// The same steps serve a whole bitmap and a stream of rows.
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

// Whether CheckedPng (png.h) reads images of `format`: PNG. Its
// bottom-left pixel and its rows are those LoadedBottomLeftPixel and
// DecodeImageRows give for the same bytes, under the same limits, and it
// fails where they fail.
[[nodiscard]] bool ReadsAsCheckedPng(const ImageFormat& format);

// Whether ImageUpToRows reads images of `format` from an opened file a
// piece at a time: PNG and JPEG. Every other format is read whole.
[[nodiscard]] bool ReadsInPieces(const ImageFormat& format);

// An image read up to its first row: every check before it passed and its
// size known, so that a job can ready what the rows go through before any
// of them is decoded. A format that decodes whole is decoded here, as it
// would be before its first row anyway; the others keep no pixels yet.
class ImageUpToRows {
 public:
  // Fails where DecodeImageRows fails before its first row. `data` must
  // outlive the image.
  ImageUpToRows(const ImageFormat& format, Bytes data, const Limits& limits = {});
  // The same image read from `file` a piece at a time, for a format that
  // ReadsInPieces, which `file`'s bytes in memory would have: the same rows
  // and failures, or an InputOutput failure where the file is no longer as
  // it was when opened. `file` must outlive the image.
  ImageUpToRows(const ImageFormat& format, const OpenedFile& file, const Limits& limits = {});

  // The size DecodeRows starts its sink with.
  [[nodiscard]] ImageSize size() const { return size_; }
  // The rows DecodeImageRows gives, failing where it fails; runs once.
  void DecodeRows(RowSink& sink);

 private:
  // A PNG or a JPEG read up to its rows; false for any other format.
  template <typename Source>
  bool ReadUpToRows(const ImageFormat& format, const Source& source, const Limits& limits);

  bool always_opaque_;
  ImageSize size_;
  std::optional<CheckedPng> png_;
  std::optional<JpegUpToRows> jpeg_;
  std::optional<TBitmap> whole_;
};

}  // namespace qim

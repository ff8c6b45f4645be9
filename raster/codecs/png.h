#pragma once
// PNG read from memory or from an opened file, a piece at a time, with its
// chunks walked once for as many passes over the pixels as a job needs.
// DecodePng and PngBottomLeftPixel (decoders.h) are the same decoder over
// bytes in memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"
#include "raster/files/file_io.h"
#include "raster/limits.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

// Where a PNG's bytes are: in memory, read in place, or in an opened file,
// read at offsets into buffers of a bounded size. Either must outlive every
// user of the PngBytes.
class PngBytes {
 public:
  explicit PngBytes(Bytes data) : data_(data), size_(data.size()) {}
  explicit PngBytes(const OpenedFile& file) : file_(&file), size_(file.size()) {}

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] bool in_memory() const { return file_ == nullptr; }

  // Fills `out` from `offset` on; fails (Truncated) past the end.
  void Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The bytes themselves, where they are in memory.
  [[nodiscard]] Bytes memory() const { return data_; }
  // Fails (InputOutput) where the file is no longer as it was when opened
  // (OpenedFile::UnchangedSinceOpen); bytes in memory never change.
  void CheckUnchanged() const;

 private:
  Bytes data_;
  const OpenedFile* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// A PNG whose chunks have been walked, with every check that comes before
// its pixels passed, read for any number of passes over its pixels as the
// loader gives them (DecodeImageRows, LoadedBottomLeftPixel): every fully
// transparent pixel cleared to (0, 0, 0, 0), running out of memory a
// failure like any other. Holds the small chunks and the places of the
// image data, never the image data itself.
class CheckedPng {
 public:
  // Fails where DecodeImageRows fails before its first row.
  CheckedPng(PngBytes bytes, const Limits& limits);
  ~CheckedPng();
  CheckedPng(CheckedPng&&) noexcept;
  CheckedPng& operator=(CheckedPng&&) noexcept;

  [[nodiscard]] std::uint64_t pixels() const;
  // The size DecodeRows starts its sink with.
  [[nodiscard]] std::int32_t width() const;
  [[nodiscard]] std::int32_t height() const;
  [[nodiscard]] bool interlaced() const;

  // As LoadedBottomLeftPixel gives it. Where the tuning lets the decoder
  // judge the image data with zlib, the judging starts here, so that it
  // runs beside this search as well as beside the rows.
  [[nodiscard]] TPixel BottomLeftPixel();
  // The same, without a helper of its own, for a caller that runs it on
  // a thread of its own beside DecodeRows: nothing once `stop` is set.
  [[nodiscard]] std::optional<TPixel> BottomLeftPixelUnlessStopped(
      const std::atomic<bool>& stop) const;
  // The rows DecodeImageRows gives; may run more than once. zlib's judging
  // of the image data then runs once for them all, unless a pass failed
  // part-way and stopped it there.
  void DecodeRows(RowSink& sink);

  // What the walk over the chunks found, and the judging of the image
  // data: the decoder's own.
  struct Image;

 private:
  std::unique_ptr<Image> image_;
};

}  // namespace qim

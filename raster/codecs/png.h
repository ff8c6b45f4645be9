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
#include "raster/pipeline/helper_thread.h"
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
  // The `length` bytes from `offset` on: in memory the bytes themselves,
  // otherwise read into `storage`.
  [[nodiscard]] Bytes View(std::uint64_t offset, std::size_t length,
                           std::vector<std::uint8_t>& storage) const;
  // Fails (InputOutput) where the file is no longer as it was when opened
  // (OpenedFile::UnchangedSinceOpen); bytes in memory never change.
  void CheckUnchanged() const;

 private:
  Bytes data_;
  const OpenedFile* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// A PNG whose chunks have been walked, with every check that comes before
// its pixels passed: what DecodePng and PngBottomLeftPixel do first, done
// once for both. Holds the small chunks and the places of the image data,
// never the image data itself.
class CheckedPng {
 public:
  // Fails where DecodePng fails before its first row.
  CheckedPng(PngBytes bytes, const Limits& limits);
  ~CheckedPng();
  CheckedPng(CheckedPng&&) noexcept;
  CheckedPng& operator=(CheckedPng&&) noexcept;

  [[nodiscard]] std::uint64_t pixels() const;
  // The size Decode starts its sink with.
  [[nodiscard]] std::int32_t width() const;
  [[nodiscard]] std::int32_t height() const;
  [[nodiscard]] bool interlaced() const;

  // As PngBottomLeftPixel and DecodePng give them. Decode may run more than
  // once; zlib's judging of the image data (decoders.h) then runs once for
  // them all, unless a pass failed part-way and stopped it there.
  [[nodiscard]] TPixel BottomLeftPixel() const;
  void Decode(RowSink& sink) const;

 private:
  friend class PngBottomLeftSearch;
  struct Image;
  std::unique_ptr<Image> image_;
};

// BottomLeftPixel looked for on a thread of its own, beside the decoding.
// It has nothing to say until it has found the pixel; a search that fails,
// or whose thread cannot start, never finds it, and the decoding meets the
// same fault on its own. The PNG must outlive the search.
class PngBottomLeftSearch {
 public:
  explicit PngBottomLeftSearch(const CheckedPng& png);
  // Stops the search where it is and waits for its thread.
  ~PngBottomLeftSearch();
  PngBottomLeftSearch(const PngBottomLeftSearch&) = delete;
  PngBottomLeftSearch& operator=(const PngBottomLeftSearch&) = delete;

  // The pixel once found; from any thread.
  [[nodiscard]] std::optional<TPixel> Found() const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  TPixel pixel_{};  // written before found_
  HelperThread thread_;
};

}  // namespace qim

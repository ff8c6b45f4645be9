#include "raster/codecs/image_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "raster/file_io.h"
#include "raster/codecs/formats.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// A pixel as one 32-bit word has its alpha in the top byte, so "transparent
// but coloured" is a word in 1..0xFFFFFF. The scan is a branch-free
// reduction the compiler vectorises; most blocks of most images need no
// change at all.
bool HasColouredTransparentPixel(const TPixel* p, std::size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  unsigned found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * i, 4);
    found |= (word - 1u) < 0xFFFFFFu;
  }
  return found != 0;
}

// Only pixels that hold a colour are written, so the untouched parts of a
// large blank canvas stay unallocated.
void ClearTransparentColours(TBitmap& bitmap) {
  constexpr std::size_t kBlock = 4096;
  const std::span<TPixel> px = bitmap.Pixels();
  for (std::size_t start = 0; start < px.size(); start += kBlock) {
    const std::size_t n = std::min(kBlock, px.size() - start);
    if (!HasColouredTransparentPixel(&px[start], n)) continue;
    for (TPixel& p : px.subspan(start, n))
      if (p.A == 0) p = TPixel{0, 0, 0, 0};
  }
}

// Decoders let std::bad_alloc from their own buffers pass; this is the one
// place it becomes a failure like any other.
TBitmap DecodeAs(const ImageFormat& format, Bytes data, const Limits& limits) {
  try {
    return format.decode(data, limits);
  } catch (const std::bad_alloc&) {
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  }
}

}  // namespace

TBitmap DecodeImageData(std::string_view file_name, Bytes data, const Limits& limits) {
  const ImageFormat* format = ChooseFormat(file_name, data);
  if (format == nullptr) throw RasterError(FailureKind::Unsupported, "unknown format");
  if (format->decode == nullptr)
    throw RasterError(FailureKind::Unsupported, "format not supported");
  TBitmap bitmap = DecodeAs(*format, data, LimitsForFileOf(data.size(), limits));
  if (bitmap.Empty()) throw InternalError("decoder returned an empty bitmap");
  ClearTransparentColours(bitmap);
  return bitmap;
}

TBitmap LoadImageFile(const std::string& file_name) {
  const std::vector<std::uint8_t> data = ReadRegularFile(file_name);
  return DecodeImageData(file_name, data);
}

}  // namespace qim

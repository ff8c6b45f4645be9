// WebP (RIFF "WEBP": VP8 lossy, VP8L lossless, VP8X with ALPH and other
// chunks), decoded by libwebp found at run time:
//
//   0   "RIFF", u32le size, "WEBP"
//   12  chunks: 4-byte tag, u32le size, data padded to an even length
//
// libwebp reads the chunks itself; we only ask it for the canvas size, then
// let it decode straight into the bitmap's rows. Animations are refused by
// the library's simple API.
#include <climits>

#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/raster_error.h"
#include "raster/codecs/webp_library.h"

namespace qim {

TBitmap DecodeWebpWith(const WebpLibrary* library, Bytes data, const Limits& limits) {
  if (library == nullptr)
    throw RasterError(FailureKind::Unsupported, "webp: library not available");
  int width = 0;
  int height = 0;
  if (!library->GetInfo(data, &width, &height) || width < 1 || height < 1)
    throw RasterError(FailureKind::Corrupt, "webp: bad header");
  const std::uint64_t pixels = CheckedPixelCount(static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height), limits);
  const std::uint64_t stride = CheckedMul(static_cast<std::uint64_t>(width), sizeof(TPixel));
  if (stride > INT_MAX) throw RasterError(FailureKind::TooLarge, "too large");

  // libwebp writes every pixel when it succeeds, and on failure the bitmap is dropped.
  TBitmap bitmap = TBitmap::ForOverwrite(width, height);
  auto* out = reinterpret_cast<std::uint8_t*>(bitmap.Pixels().data());
  const std::uint64_t size = CheckedMul(pixels, sizeof(TPixel));
  if (!library->DecodeBgraInto(data, out, size, static_cast<int>(stride)))
    throw RasterError(FailureKind::Corrupt, "webp: bad data");
  return bitmap;
}

TBitmap DecodeWebp(Bytes data, const Limits& limits) {
  return DecodeWebpWith(ProcessWebpLibrary(), data, limits);
}

int ScoreWebp(Bytes d) {
  return (StartsWith(d, {0x52, 0x49, 0x46, 0x46}) && d.size() >= 12 && d[8] == 0x57 &&
          d[9] == 0x45 && d[10] == 0x42 && d[11] == 0x50)
             ? 2
             : 0;
}

}  // namespace qim

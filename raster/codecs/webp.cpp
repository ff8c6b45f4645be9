// WebP (RIFF "WEBP": VP8 lossy, VP8L lossless, VP8X with ALPH and other
// chunks), decoded by libwebp found at run time:
//
//   0   "RIFF", u32le size, "WEBP"
//   12  chunks: 4-byte tag, u32le size, data padded to an even length;
//       a first chunk "VP8X" holds flags in its first byte (0x02: animated)
//
// libwebp reads the chunks itself; we only ask it for the canvas size, then
// let it decode straight into the bitmap's rows. Animations are refused by
// the library's simple API. The canvas must be paid for by the bitstream
// that gives every pixel its colour: the first "VP8 " or "VP8L" chunk.
// Metadata, unknown chunks and the alpha plane pay for nothing.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/raster_error.h"
#include "raster/codecs/webp_library.h"

namespace qim {
namespace {

constexpr std::size_t kRiffHeaderSize = 12;
constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::uint8_t kAnimationFlag = 0x02;

// cwebp -lossless -z 9 of a solid white 16383 x 16383 image (its largest)
// spends 10,284 bytes of VP8L data, 26,100 pixels a byte: LZ77 copies of at
// most 4,096 pixels set that ceiling. Eight times that is refused.
constexpr std::uint64_t kVp8lPixelsPerDataByte = 8 * 26'100;
// cwebp -q 0 -m 6 -segments 1 -sns 0 -f 0 (its smallest) of a solid 4096 x
// 4096 image: 29,726 bytes of VP8 data, 565 pixels a byte, every macroblock
// costing a few bits whatever its content. Eight times that is refused.
constexpr std::uint64_t kVp8PixelsPerDataByte = 8 * 565;

struct ImageBitstream {
  std::uint64_t bytes = 0;
  std::uint64_t pixels_per_byte = kVp8lPixelsPerDataByte;
};

// The first "VP8 " or "VP8L" chunk within the RIFF size, as far as the file
// holds it; nothing when there is none (an animation keeps its frames'
// bitstreams inside "ANMF" chunks, which the library refuses). Without a
// RIFF header the library reads a bare bitstream: then all of it counts.
[[nodiscard]] ImageBitstream FindImageBitstream(Bytes data) {
  if (data.size() < kRiffHeaderSize || !StartsWith(data, {'R', 'I', 'F', 'F'}) ||
      !StartsWith(data.subspan(8), {'W', 'E', 'B', 'P'}))
    return {data.size(), kVp8lPixelsPerDataByte};
  ByteReader in(data);
  in.skip(4);
  const std::uint64_t riff_end = std::min<std::uint64_t>(std::uint64_t{in.u32le()} + 8, data.size());
  in.skip(4);
  while (in.position() + kChunkHeaderSize <= riff_end) {
    const Bytes tag = in.take(4);
    const std::uint64_t size = in.u32le();
    const std::uint64_t held = std::min<std::uint64_t>(size, riff_end - in.position());
    if (StartsWith(tag, {'V', 'P', '8', 'L'})) return {held, kVp8lPixelsPerDataByte};
    if (StartsWith(tag, {'V', 'P', '8', ' '})) return {held, kVp8PixelsPerDataByte};
    if (size + size % 2 > riff_end - in.position()) break;
    in.skip(size + size % 2);
  }
  return {0, kVp8lPixelsPerDataByte};
}

// Whether the bytes there are, fewer than a RIFF header perhaps, agree with
// "RIFF", any size, "WEBP".
bool MatchesRiffWebpSoFar(Bytes d) {
  static constexpr std::uint8_t kHeader[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (std::size_t i = 0; i < d.size() && i < kRiffHeaderSize; ++i)
    if ((i < 4 || i >= 8) && d[i] != kHeader[i]) return false;
  return true;
}

// libwebp's simple API says only that it refused, not why; the container
// tells a file cut short of its declared size and an animation apart from
// bytes that are simply wrong.
[[noreturn]] void ThrowRefusal(Bytes data, const char* corrupt_reason) {
  if (!MatchesRiffWebpSoFar(data)) throw RasterError(FailureKind::Corrupt, corrupt_reason);
  if (data.size() < kRiffHeaderSize) throw RasterError(FailureKind::Truncated, "truncated");
  ByteReader in(data);
  in.skip(4);
  const std::uint64_t riff_end = std::uint64_t{in.u32le()} + 8;
  if (riff_end > data.size()) throw RasterError(FailureKind::Truncated, "truncated");
  in.skip(4);
  if (StartsWith(in.rest(), {'V', 'P', '8', 'X'}) && in.remaining() > 8 &&
      (in.rest()[8] & kAnimationFlag) != 0)
    throw RasterError(FailureKind::Unsupported, "webp: animation not supported");
  throw RasterError(FailureKind::Corrupt, corrupt_reason);
}

}  // namespace

TBitmap DecodeWebpWith(const WebpLibrary* library, Bytes data, const Limits& limits) {
  if (library == nullptr)
    throw RasterError(FailureKind::Unsupported, "webp: library not available");
  int width = 0;
  int height = 0;
  if (!library->GetInfo(data, &width, &height) || width < 1 || height < 1)
    ThrowRefusal(data, "webp: bad header");
  const std::uint64_t pixels = CheckedPixelCount(static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height), limits);
  const ImageBitstream bitstream = FindImageBitstream(data);
  RequirePaidForByData(pixels, bitstream.bytes, bitstream.pixels_per_byte);
  const std::uint64_t stride = CheckedMul(static_cast<std::uint64_t>(width), sizeof(TPixel));
  if (stride > INT_MAX) throw RasterError(FailureKind::TooLarge, "too large");

  // libwebp writes every pixel when it succeeds, and on failure the bitmap is dropped.
  TBitmap bitmap = TBitmap::ForOverwrite(width, height);
  auto* out = reinterpret_cast<std::uint8_t*>(bitmap.Pixels().data());
  const std::uint64_t size = CheckedMul(pixels, sizeof(TPixel));
  if (!library->DecodeBgraInto(data, out, size, static_cast<int>(stride)))
    ThrowRefusal(data, "webp: bad data");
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

// GIF 87a/89a, decoded by giflib from memory; only the first frame counts.
//
//   0   "GIF87a" / "GIF89a"
//   6   u16le screen width, u16le screen height, u8 flags (bit 7: global
//       colour table of 3 * 2^((flags & 7) + 1) bytes follows), u8 background,
//       u8 aspect
//   then blocks until 3B:
//     21 label, sub-blocks                  extension (89a: graphics control
//                                           holds the transparent index)
//     2C u16le left, top, width, height, u8 flags (bit 7: local colour
//        table, bit 6: interlaced), u8 LZW minimum code size, sub-blocks
//   A sub-block chain is u8 length + that many bytes, ended by length 0.
//
// The frame is drawn onto a transparent logical screen; parts of it outside
// the screen are dropped, and indexes past the colour table are opaque black.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "raster/byte_reader.h"
#include "raster/decoders.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kExtensionIntroducer = 0x21;

// giflib asks for bytes through this callback; a short count is its
// end-of-data signal, so it must never throw back through giflib's frames.
int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* reader = static_cast<ByteReader*>(gif->UserData);
  if (length <= 0) return 0;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(length), reader->remaining());
  const Bytes chunk = reader->take(n);
  if (n > 0) std::memcpy(buffer, chunk.data(), n);
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

void SkipColourTable(ByteReader& in, std::uint8_t flags) {
  if (flags & 0x80) in.skip(3u * (2u << (flags & 7)));
}

void SkipSubBlocks(ByteReader& in) {
  while (const std::uint8_t length = in.u8()) in.skip(length);
}

// Walks an extension the way DGifSlurp does: it takes the first sub-block on
// its own and then reads a chain up to a 0 length, so an empty first
// sub-block does not end the extension there.
void SkipExtension(ByteReader& in) {
  in.skip(1);  // label
  in.skip(in.u8());
  SkipSubBlocks(in);
}

// giflib allocates every frame's raster at its declared size before it reads
// a single pixel, so the declared sizes are held against the limit first.
void CheckFrameSizes(Bytes data, const Limits& limits) {
  ByteReader in(data);
  in.skip(10);
  const std::uint8_t screen_flags = in.u8();
  in.skip(2);
  SkipColourTable(in, screen_flags);
  for (;;) {
    const std::uint8_t block = in.u8();
    if (block == kExtensionIntroducer) {
      SkipExtension(in);
    } else if (block == kImageSeparator) {
      in.skip(4);
      const std::uint64_t width = in.u16le();
      const std::uint64_t height = in.u16le();
      const std::uint64_t pixels = width * height;
      if (pixels > limits.max_pixels || pixels > kMaxBitmapPixels) throw RasterError("too large");
      const std::uint8_t flags = in.u8();
      SkipColourTable(in, flags);
      in.skip(1);
      SkipSubBlocks(in);
    } else {
      return;  // the trailer, or a block giflib itself rejects
    }
  }
}

GifHandle SlurpGif(ByteReader& reader) {
  int error = 0;
  GifHandle gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (!gif) throw RasterError("gif: bad header");
  if (DGifSlurp(gif.get()) != GIF_OK) throw RasterError("gif: bad data");
  if (gif->ImageCount < 1 || gif->SavedImages == nullptr) throw RasterError("gif: no image");
  return gif;
}

int TransparentIndex(GifFileType* gif) {
  GraphicsControlBlock gcb;
  // No graphics control extension simply means no transparent index.
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) != GIF_OK) return NO_TRANSPARENT_COLOR;
  return gcb.TransparentColor;
}

// Every byte value maps to a pixel, so the per-pixel loop needs no checks.
std::array<TPixel, 256> FramePalette(const ColorMapObject& map, int transparent) {
  std::array<TPixel, 256> palette;
  palette.fill(kOpaqueBlack);
  const int count = std::clamp(map.ColorCount, 0, 256);
  for (int i = 0; i < count; ++i) {
    const GifColorType& c = map.Colors[i];
    palette[static_cast<std::size_t>(i)] = TPixel{c.Blue, c.Green, c.Red, 255};
  }
  if (transparent >= 0 && transparent < 256)
    palette[static_cast<std::size_t>(transparent)] = TPixel{0, 0, 0, 0};
  return palette;
}

void DrawFrame(const SavedImage& frame, const std::array<TPixel, 256>& palette, TBitmap& canvas) {
  const GifImageDesc& d = frame.ImageDesc;
  if (frame.RasterBits == nullptr) return;
  const std::int64_t visible_w =
      std::min<std::int64_t>(d.Width, std::int64_t{canvas.Width()} - d.Left);
  const std::int64_t visible_h =
      std::min<std::int64_t>(d.Height, std::int64_t{canvas.Height()} - d.Top);
  if (visible_w <= 0 || visible_h <= 0) return;
  for (std::int64_t y = 0; y < visible_h; ++y) {
    const GifByteType* src = frame.RasterBits + y * d.Width;
    TPixel* dst = canvas.Row(static_cast<std::int32_t>(d.Top + y)) + d.Left;
    for (std::int64_t x = 0; x < visible_w; ++x) dst[x] = palette[src[x]];
  }
}

}  // namespace

TBitmap DecodeGif(Bytes data, const Limits& limits) {
  CheckFrameSizes(data, limits);
  ByteReader reader(data);
  GifHandle gif = SlurpGif(reader);

  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& d = frame.ImageDesc;
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (map == nullptr) throw RasterError("gif: no colour table");
  if (d.Left < 0 || d.Top < 0) throw RasterError("gif: bad frame");

  const std::int64_t width = gif->SWidth > 0 ? gif->SWidth : std::int64_t{d.Left} + d.Width;
  const std::int64_t height = gif->SHeight > 0 ? gif->SHeight : std::int64_t{d.Top} + d.Height;
  if (width <= 0 || height <= 0) throw RasterError("empty image");
  CheckedPixelCount(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits);

  TBitmap canvas =
      NewBlankBitmap(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  DrawFrame(frame, FramePalette(*map, TransparentIndex(gif.get())), canvas);
  return canvas;
}

}  // namespace qim

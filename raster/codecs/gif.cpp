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
//
// The file is walked record by record rather than slurped: giflib's slurp
// holds every frame at its declared size and grows its extension list one
// entry at a time, so a small file could cost gigabytes or minutes. Only the
// rows of the first frame that land on the screen are decompressed; every
// other frame's sub-blocks are walked without decoding, so damaged block
// structure anywhere still fails the file.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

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

// giflib reports a short read of our memory source as a read failure: the
// data ended early, whatever the reason names.
FailureKind GifFailureKind(int error) {
  if (error == D_GIF_ERR_READ_FAILED) return FailureKind::Truncated;
  if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return FailureKind::OutOfMemory;
  return FailureKind::Corrupt;
}

void Require(const GifFileType* gif, int status, const char* reason) {
  if (status != GIF_OK) throw RasterError(GifFailureKind(gif->Error), reason);
}

// giflib reports any failure to read the screen descriptor and the global
// colour table as a bad descriptor, so whether they were all there is
// worked out from the bytes: 13 of them, then the table the flags announce.
bool HeaderIsWhole(Bytes data) {
  constexpr std::size_t kScreenEnd = 13;
  if (data.size() < kScreenEnd) return false;
  const std::uint8_t flags = data[10];
  const std::size_t table = (flags & 0x80) != 0 ? 3u * (2u << (flags & 7)) : 0;
  return data.size() >= kScreenEnd + table;
}

GifHandle OpenGif(ByteReader& reader) {
  int error = 0;
  GifHandle gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (!gif) {
    const FailureKind kind = HeaderIsWhole(reader.data()) ? GifFailureKind(error)
                                                          : FailureKind::Truncated;
    throw RasterError(kind, "gif: bad header");
  }
  return gif;
}

// The transparent index comes from the first graphics control block in front
// of frame 0 alone: when that one is malformed there is none, however valid a
// later one is.
class FrameControl {
 public:
  void Offer(int label, const GifByteType* block) {
    if (seen_ || label != GRAPHICS_EXT_FUNC_CODE || block == nullptr) return;
    seen_ = true;
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
      transparent_ = gcb.TransparentColor;
  }
  int TransparentIndex() const { return transparent_; }

 private:
  bool seen_ = false;
  int transparent_ = NO_TRANSPARENT_COLOR;
};

// An extension whose first sub-block is already the terminator is over:
// asking for one more, as giflib's own slurp does, would read the next
// record's bytes as a sub-block and refuse a file every other reader shows.
void WalkExtension(GifFileType* gif, FrameControl* control) {
  int label = 0;
  GifByteType* block = nullptr;
  Require(gif, DGifGetExtension(gif, &label, &block), "gif: bad extension");
  if (control != nullptr) control->Offer(label, block);
  while (block != nullptr) Require(gif, DGifGetExtensionNext(gif, &block), "gif: bad extension");
}

// DGifGetImageDesc appends a copy of every descriptor to the slurp's frame
// list, growing it by one entry per frame: a file of 64,000 tiny frames would
// copy that list 64,000 times. The walk never reads the list, so each entry
// is dropped as soon as it is made.
void DropSavedFrames(GifFileType* gif) {
  GifFreeSavedImages(gif);
  gif->SavedImages = nullptr;
  gif->ImageCount = 0;
}

// A frame without pixels, or one no bitmap could hold, is damage wherever it
// stands, as it is for giflib's own reader.
void ReadFrameDescriptor(GifFileType* gif) {
  Require(gif, DGifGetImageDesc(gif), "gif: bad frame");
  DropSavedFrames(gif);
  const GifImageDesc& d = gif->Image;
  if (d.Width <= 0 || d.Height <= 0) throw RasterError(FailureKind::Corrupt, "gif: bad frame");
  if (std::uint64_t(d.Width) * std::uint64_t(d.Height) > kMaxBitmapPixels)
    throw RasterError(FailureKind::TooLarge, "too large");
}

// After DGifGetImageDesc, or mid-frame once enough rows are decoded: the
// decompressor has always read whole sub-blocks, so the next byte is a
// sub-block length.
void SkipFrameData(GifFileType* gif, bool mid_frame) {
  GifByteType* block = nullptr;
  if (mid_frame) {
    Require(gif, DGifGetCodeNext(gif, &block), "gif: bad data");
  } else {
    int code_size = 0;
    Require(gif, DGifGetCode(gif, &code_size, &block), "gif: bad data");
  }
  while (block != nullptr) Require(gif, DGifGetCodeNext(gif, &block), "gif: bad data");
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

// The most screen pixels each byte of image data pays for beyond the free
// allowance. The densest files common encoders write, one colour over
// 4096 x 4096 or 8192 x 8192, hold 1,465 pixels per such byte (netpbm's
// pamtogif), 1,451 (ImageMagick) and 1,238 (giflib's gif2rgb): this is
// eleven times the densest. Comments and other extensions pay for nothing.
constexpr std::uint64_t kGifPixelsPerDataByte = 16384;

// The image data of frame 0 and of every frame behind it, as stored: their
// sub-blocks, length bytes and terminators included, as far as the file
// holds them. `rest` starts at frame 0's first sub-block length: giflib has
// read the frame's LZW code size by the time it hands over the descriptor.
// The walk stops at the trailer or at anything that is not a record; giflib
// judges the structure itself.
std::uint64_t ImageDataBytes(Bytes rest) {
  std::size_t at = 0;
  const auto sub_blocks = [&] {
    at = std::min(at, rest.size());
    const std::size_t start = at;
    while (at < rest.size()) {
      const std::size_t length = rest[at];
      at += 1 + length;
      if (length == 0) break;
    }
    at = std::min(at, rest.size());
    return at - start;
  };
  std::uint64_t total = sub_blocks();
  while (at < rest.size()) {
    const std::uint8_t record = rest[at++];
    if (record == 0x21) {
      ++at;  // label
      sub_blocks();
    } else if (record == 0x2C) {
      at += 8;  // left, top, width, height
      if (at >= rest.size()) break;
      const std::uint8_t flags = rest[at];
      at += 1 + ((flags & 0x80) != 0 ? 3u * (2u << (flags & 7)) : 0) + 1;  // table, code size
      total += sub_blocks();
    } else {
      break;
    }
  }
  return total;
}

// `rest` is the file from frame 0's image data on; it is walked only when
// the screen is larger than the free allowance.
TBitmap NewScreen(const GifFileType& gif, const GifImageDesc& d, Bytes rest,
                  const Limits& limits) {
  const std::int64_t width = gif.SWidth > 0 ? gif.SWidth : std::int64_t{d.Left} + d.Width;
  const std::int64_t height = gif.SHeight > 0 ? gif.SHeight : std::int64_t{d.Top} + d.Height;
  if (width <= 0 || height <= 0) throw RasterError(FailureKind::Corrupt, "empty image");
  const std::uint64_t pixels = CheckedPixelCount(static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height), limits);
  if (pixels > kFreePixels)
    RequirePaidForByData(pixels, ImageDataBytes(rest), kGifPixelsPerDataByte);
  return NewBlankBitmap(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
}

// Calls `row(y)` for each frame row in the order the file stores them, until
// it returns false. An interlaced frame sends every 8th row from 0, every 8th
// from 4, every 4th from 2, then every 2nd from 1.
template <typename RowFn>
void ForEachStoredRow(int height, bool interlaced, RowFn&& row) {
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  if (!interlaced) {
    for (int y = 0; y < height; ++y)
      if (!row(y)) return;
    return;
  }
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < height; y += kStep[pass])
      if (!row(y)) return;
}

// Decodes frame 0 through one reused row buffer and stops decompressing once
// the last row that lands on the screen is in.
TBitmap DecodeFirstFrame(GifFileType* gif, int transparent, Bytes rest, const Limits& limits) {
  const GifImageDesc d = gif->Image;
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (map == nullptr) throw RasterError(FailureKind::Corrupt, "gif: no colour table");
  if (d.Left < 0 || d.Top < 0) throw RasterError(FailureKind::Corrupt, "gif: bad frame");

  TBitmap canvas = NewScreen(*gif, d, rest, limits);
  const std::array<TPixel, 256> palette = FramePalette(*map, transparent);
  const std::int64_t visible_w =
      std::min<std::int64_t>(d.Width, std::int64_t{canvas.Width()} - d.Left);
  const std::int64_t visible_h =
      std::min<std::int64_t>(d.Height, std::int64_t{canvas.Height()} - d.Top);
  std::int64_t rows_wanted = visible_w > 0 && visible_h > 0 ? visible_h : 0;

  std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
  int rows_read = 0;
  ForEachStoredRow(d.Height, d.Interlace, [&](int y) {
    if (rows_wanted == 0) return false;
    Require(gif, DGifGetLine(gif, line.data(), d.Width), "gif: bad data");
    ++rows_read;
    if (y < visible_h) {
      TPixel* dst = canvas.Row(static_cast<std::int32_t>(d.Top + y)) + d.Left;
      for (std::int64_t x = 0; x < visible_w; ++x)
        dst[x] = palette[line[static_cast<std::size_t>(x)]];
      --rows_wanted;
    }
    return true;
  });
  // giflib walks to the end of the frame's data itself after its last row.
  if (rows_read < d.Height) SkipFrameData(gif, rows_read > 0);
  return canvas;
}

}  // namespace

TBitmap DecodeGif(Bytes data, const Limits& limits) {
  ByteReader reader(data);
  GifHandle gif = OpenGif(reader);
  FrameControl control;
  std::optional<TBitmap> canvas;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    Require(gif.get(), DGifGetRecordType(gif.get(), &type), "gif: bad data");
    switch (type) {
      case EXTENSION_RECORD_TYPE:
        WalkExtension(gif.get(), canvas ? nullptr : &control);
        break;
      case IMAGE_DESC_RECORD_TYPE:
        ReadFrameDescriptor(gif.get());
        if (canvas) {
          SkipFrameData(gif.get(), false);
        } else {
          canvas = DecodeFirstFrame(gif.get(), control.TransparentIndex(), reader.rest(), limits);
        }
        break;
      case TERMINATE_RECORD_TYPE:
        if (!canvas) throw RasterError(FailureKind::Corrupt, "gif: no image");
        return std::move(*canvas);
      default:
        break;
    }
  }
}

int ScoreGif(Bytes d) {
  return (StartsWith(d, {0x47, 0x49, 0x46, 0x38, 0x37, 0x61}) ||
          StartsWith(d, {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}))
             ? 2
             : 0;
}

}  // namespace qim

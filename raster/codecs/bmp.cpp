// BMP (Windows and OS/2 bitmap), all values little-endian:
//   0   "BM", u32 file size (ignored), u32 reserved, u32 pixel data offset
//   14  DIB header; its u32 size picks the variant: 12 OS/2 core (u16 sides,
//       3-byte palette entries), 40 INFO, 52/56 V2/V3 (masks inside), 108/124
//       V4/V5, other sizes from 16 to 64 OS/2 2.x (INFO cut short)
//   INFO: i32 width, i32 height (< 0: top-down), u16 planes, u16 bit count,
//       u32 compression, u32 image size, 2 x i32 resolution, u32 colours used,
//       u32 colours important, then the R, G, B, A masks in V2 and later
//   after a 40-byte header: 12 (BITFIELDS) or 16 (ALPHABITFIELDS) mask bytes
//   palette (bit counts up to 8), then rows padded to 4 bytes, bottom row
//   first, or RLE8/RLE4 byte pairs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/codecs/dib.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {

namespace {

bool IsOneOf(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Fails for the combinations a BMP reader cannot or should not decode.
void CheckHeader(const dib::Header& h) {
  if (h.width <= 0) throw RasterError(FailureKind::Corrupt, "bmp: bad width");
  if (h.height == 0 || h.height == INT32_MIN)
    throw RasterError(FailureKind::Corrupt, "bmp: bad height");
  if (h.planes != 1) throw RasterError(FailureKind::Corrupt, "bmp: bad planes");
  if (!IsOneOf(h.bit_count, {1, 2, 4, 8, 16, 24, 32}))
    throw RasterError(FailureKind::Corrupt, "bmp: bad bit count");
  if (h.IsOs2V2()) {
    // OS/2 reuses 3 for Huffman 1D and 4 for RLE24.
    if (!IsOneOf(h.compression, {dib::kRgb, dib::kRle8, dib::kRle4}))
      throw RasterError(FailureKind::Unsupported, "bmp: unsupported compression");
  } else if (!IsOneOf(h.compression,
                      {dib::kRgb, dib::kRle8, dib::kRle4, dib::kBitfields, dib::kAlphaBitfields})) {
    throw RasterError(FailureKind::Unsupported, "bmp: unsupported compression");
  }
  if (h.compression == dib::kRle8 && h.bit_count != 8)
    throw RasterError(FailureKind::Corrupt, "bmp: bad rle depth");
  if (h.compression == dib::kRle4 && h.bit_count != 4)
    throw RasterError(FailureKind::Corrupt, "bmp: bad rle depth");
  if ((h.compression == dib::kRle8 || h.compression == dib::kRle4) && h.height < 0)
    throw RasterError(FailureKind::Corrupt, "bmp: top-down rle");
  if ((h.compression == dib::kBitfields || h.compression == dib::kAlphaBitfields) &&
      h.bit_count != 16 && h.bit_count != 32)
    throw RasterError(FailureKind::Corrupt, "bmp: bad bitfields depth");
}

bool UsesMasks(const dib::Header& h) {
  return h.compression == dib::kBitfields || h.compression == dib::kAlphaBitfields;
}

// After a plain INFO header the masks follow it; later headers hold them.
std::array<std::uint32_t, 4> ReadMasks(ByteReader& in, const dib::Header& h) {
  if (h.size != 40) return h.masks;
  std::array<std::uint32_t, 4> masks{};
  masks[0] = in.u32le();
  masks[1] = in.u32le();
  masks[2] = in.u32le();
  if (h.compression == dib::kAlphaBitfields) masks[3] = in.u32le();
  return masks;
}

std::uint64_t DeclaredColours(const dib::Header& h) {
  if (h.colours_used == 0 && h.bit_count <= 8) return std::uint64_t{1} << h.bit_count;
  return h.colours_used;
}

// Many files declare more colours than they store before the pixel data.
std::uint64_t PaletteCount(const dib::Header& h, std::uint64_t palette_start,
                           std::uint64_t data_offset, unsigned entry_size) {
  std::uint64_t count = std::min<std::uint64_t>(DeclaredColours(h), 256);
  if (data_offset != 0) count = std::min(count, (data_offset - palette_start) / entry_size);
  return count;
}

// An indexed image whose data offset leaves no room for a single palette
// entry would show every pixel black: its writer got the offset wrong, and
// the pixels follow the palette it declares. That is only known when the
// declared count is one a palette can hold.
bool PixelsFollowDeclaredPalette(const dib::Header& h, std::uint64_t palette_start,
                                 std::uint64_t data_offset, unsigned entry_size) {
  if (h.bit_count > 8 || data_offset == 0 || data_offset >= palette_start + entry_size)
    return false;
  if (DeclaredColours(h) > 256) throw RasterError(FailureKind::Corrupt, "bmp: bad data offset");
  return true;
}

void PutRun(TBitmap& out, std::int64_t row, std::int64_t x, const std::uint8_t* indexes,
            std::int64_t n, const dib::Palette& palette) {
  TPixel* dst = out.Row(static_cast<std::int32_t>(row)) + x;
  for (std::int64_t i = 0; i < n; ++i) dst[i] = palette[indexes[i]];
}

// RLE8 / RLE4. y counts rows from the bottom. Pixels that no code reaches keep
// (0, 0, 0, 0): skips and cut lines are transparent. Writers that encode rows
// at their padded width run past the right edge; what lies beyond it is
// dropped rather than wrapped onto the next row, so x never passes the edge.
void DecodeRle(ByteReader& in, unsigned bits, const dib::Palette& palette, TBitmap& out) {
  const std::int64_t width = out.Width();
  const std::int64_t height = out.Height();
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::array<std::uint8_t, 255> indexes;
  for (;;) {
    if (in.at_end() && y >= height) return;  // every row was closed by an end of line
    const std::uint8_t n = in.u8();
    const std::uint8_t v = in.u8();
    if (n > 0) {
      if (y >= height) throw RasterError(FailureKind::Corrupt, "bmp: rle run outside image");
      const std::int64_t shown = std::min<std::int64_t>(n, width - x);
      for (std::size_t i = 0; i < static_cast<std::size_t>(shown); ++i)
        indexes[i] = bits == 8 ? v : (i % 2 == 0 ? v >> 4 : v & 0x0F);
      PutRun(out, height - 1 - y, x, indexes.data(), shown, palette);
      x += shown;
    } else if (v == 0) {
      x = 0;
      ++y;
    } else if (v == 1) {
      return;
    } else if (v == 2) {
      const std::uint8_t dx = in.u8();
      const std::uint8_t dy = in.u8();
      if (x + dx > width || y + dy >= height)
        throw RasterError(FailureKind::Corrupt, "bmp: rle move outside image");
      x += dx;
      y += dy;
    } else {
      if (y >= height) throw RasterError(FailureKind::Corrupt, "bmp: rle literal outside image");
      const std::uint64_t bytes = bits == 8 ? v : (v + 1u) / 2;
      const Bytes literal = in.take(bytes);
      const std::int64_t shown = std::min<std::int64_t>(v, width - x);
      for (std::size_t i = 0; i < static_cast<std::size_t>(shown); ++i)
        indexes[i] =
            bits == 8 ? literal[i] : (i % 2 == 0 ? literal[i / 2] >> 4 : literal[i / 2] & 0x0F);
      PutRun(out, height - 1 - y, x, indexes.data(), shown, palette);
      x += shown;
      in.skip(bytes % 2);  // literals are padded to an even byte count
    }
  }
}

// With plain RGB compression the spare bits (bit 15, the fourth byte) are alpha.
dib::PixelFormat RowFormat(const dib::Header& h, const std::array<std::uint32_t, 4>& masks,
                           const dib::Palette& palette) {
  dib::PixelFormat format;
  if (UsesMasks(h)) {
    format = dib::MaskedFormat(h.bit_count, masks);
  } else if (h.bit_count == 16) {
    format = dib::Rgb16Format();
  } else if (h.bit_count == 32) {
    format = dib::Rgb32Format();
  } else {
    format.bit_count = h.bit_count;
  }
  format.palette = &palette;
  return format;
}

// The most pixels each byte from the start of the RLE data on pays for. The
// densest file a common encoder writes, one colour in ImageMagick's RLE8 at
// 16000 x 64, holds 125 pixels per byte, and no run-length code covers more
// than 255 pixels in 2 bytes: this is eight times that.
constexpr std::uint64_t kBmpRlePixelsPerDataByte = 1024;

TBitmap DecodeRleImage(ByteReader& in, const dib::Header& h, std::uint64_t width,
                       std::uint64_t height, const dib::Palette& palette, const Limits& limits) {
  // Skips let a few bytes cover any canvas, so the data must pay for it; a
  // gap before the data offset pays for nothing.
  RequirePaidForByData(CheckedPixelCount(width, height, limits), in.remaining(),
                       kBmpRlePixelsPerDataByte);
  TBitmap out = NewBlankBitmap(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  DecodeRle(in, h.bit_count, palette, out);
  return out;
}

TBitmap DecodeUncompressedImage(ByteReader& in, const dib::PixelFormat& format, std::uint64_t width,
                                std::uint64_t height, bool top_down, const Limits& limits) {
  // The rows must all be there, so every pixel is paid for by a bit at least.
  const std::uint64_t stride = dib::RowStride(width, format.bit_count);
  RequireBytes(CheckedMul(stride, height), in.remaining());
  CheckedPixelCount(width, height, limits);
  TBitmap out =
      TBitmap::ForOverwrite(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  dib::ReadRows(in, stride, format, !top_down, out);
  if (format.has_alpha) OpaqueIfAllTransparent(out);
  return out;
}

}  // namespace

TBitmap DecodeBmp(Bytes data, const Limits& limits) {
  ByteReader in(data);
  if (in.u8() != 'B' || in.u8() != 'M')
    throw RasterError(FailureKind::Corrupt, "bmp: bad signature");
  in.skip(8);  // file size (often wrong) and reserved
  const std::uint64_t data_offset = in.u32le();
  const dib::Header h = dib::ReadHeader(in);
  CheckHeader(h);

  std::array<std::uint32_t, 4> masks{};
  if (UsesMasks(h)) masks = ReadMasks(in, h);
  const std::uint64_t headers_end = in.position();
  if (data_offset != 0 && data_offset < headers_end)
    throw RasterError(FailureKind::Corrupt, "bmp: bad data offset");
  if (data_offset > data.size()) throw RasterError(FailureKind::Truncated, "bmp: bad data offset");

  const unsigned entry_size = h.IsOs2Core() ? 3 : 4;
  const bool follows_palette = PixelsFollowDeclaredPalette(h, headers_end, data_offset, entry_size);
  const std::uint64_t palette_count = follows_palette
                                          ? DeclaredColours(h)
                                          : PaletteCount(h, headers_end, data_offset, entry_size);
  const dib::Palette palette =
      h.bit_count <= 8 ? dib::ReadPalette(in, palette_count, entry_size) : dib::Palette{};
  if (data_offset != 0 && !follows_palette) {
    in.seek(data_offset);
  } else if (h.bit_count > 8) {
    in.skip(palette_count * entry_size);  // present, but never used above 8 bits
  }

  const bool top_down = h.height < 0;
  const std::uint64_t width = static_cast<std::uint64_t>(h.width);
  const std::uint64_t height = static_cast<std::uint64_t>(top_down ? -h.height : h.height);
  if (h.compression == dib::kRle8 || h.compression == dib::kRle4)
    return DecodeRleImage(in, h, width, height, palette, limits);
  return DecodeUncompressedImage(in, RowFormat(h, masks, palette), width, height, top_down, limits);
}

int ScoreBmp(Bytes d) {
  if (!StartsWith(d, {0x42, 0x4D})) return 0;
  return U32leAt(d, 2) == d.size() ? 2 : 1;
}

}  // namespace qim

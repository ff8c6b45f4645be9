// ICO (Windows icon), all values little-endian:
//   0  u16 reserved 0, u16 type 1 (2 marks a cursor, read alike), u16 count N >= 1
//   6  N entries of 16 bytes: u8 width, u8 height (0 = 256), u8 colours,
//      u8 reserved, u16 planes, u16 bit count, u32 data size, u32 data offset
//   Each entry's data is a whole PNG file, or a DIB without file header
//   (INFO/V4/V5 header whose height counts colour and mask rows, palette,
//   colour rows, then 1-bit AND mask rows, all bottom row first).
// CUR (Windows cursor): the ICO layout with type 2 at offset 2; each
// directory entry's planes and bit count fields hold the hotspot x and y,
// which play no part in the picture.
#include <algorithm>
#include <array>
#include <optional>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/dib.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {

namespace {

unsigned PngSamplesPerPixel(std::uint8_t colour_type) {
  switch (colour_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

struct Candidate {
  Bytes data;
  std::uint64_t area = 0;
  std::uint32_t bits_per_pixel = 0;
};

// The directory's sizes are often wrong, and 0 there stands for anything from
// 256 up, so each entry is measured by its own header.
Candidate Measure(Bytes entry) {
  Candidate c;
  c.data = entry;
  ByteReader in(entry);
  if (StartsWithPngSignature(entry)) {
    in.seek(16);
    const std::uint64_t width = in.u32be();
    const std::uint64_t height = in.u32be();
    const std::uint8_t depth = in.u8();
    const std::uint8_t colour_type = in.u8();
    c.area = width * height;  // both below 2^32: fits
    c.bits_per_pixel = depth * PngSamplesPerPixel(colour_type);
  } else {
    in.skip(4);
    const std::int64_t width = in.i32le();
    const std::int64_t height = in.i32le() / 2;  // colour and mask rows together
    in.skip(2);
    c.bits_per_pixel = in.u16le();
    if (width > 0 && height > 0) c.area = static_cast<std::uint64_t>(width * height);
  }
  return c;
}

bool Beats(const Candidate& a, const Candidate& b) {
  if (a.area != b.area) return a.area > b.area;
  return a.bits_per_pixel > b.bits_per_pixel;  // a tie keeps the earlier entry
}

Candidate ChooseEntry(ByteReader& dir, std::uint16_t count, Bytes file) {
  std::optional<Candidate> best;
  for (std::uint16_t i = 0; i < count; ++i) {
    dir.skip(8);  // sides, colour count, reserved, planes/hotspot, bits/hotspot
    const std::uint64_t size = dir.u32le();
    const std::uint64_t offset = dir.u32le();
    if (offset >= file.size()) continue;
    const std::uint64_t end = std::min<std::uint64_t>(offset + size, file.size());
    const Candidate c = Measure(file.subspan(offset, end - offset));
    if (!best || Beats(c, *best)) best = c;
  }
  if (!best) throw RasterError(FailureKind::Truncated, "ico: no entry inside the file");
  return *best;
}

bool AnyAlpha(const TBitmap& b) {
  for (const TPixel& p : b.Pixels())
    if (p.A != 0) return true;
  return false;
}

void MakeOpaque(TBitmap& b) {
  for (TPixel& p : b.Pixels()) p.A = 255;
}

// One bit per pixel, rows bottom first; a set bit is a transparent pixel.
void ApplyAndMask(ByteReader& in, std::uint64_t stride, TBitmap& out) {
  const std::int32_t width = out.Width();
  const std::int32_t height = out.Height();
  for (std::int32_t i = 0; i < height; ++i) {
    const Bytes row = in.take(stride);
    TPixel* dst = out.Row(height - 1 - i);
    for (std::int32_t x = 0; x < width; ++x) {
      const unsigned bit = (row[static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
      dst[x].A = bit ? 0 : 255;
    }
  }
}

void CheckIconHeader(const dib::Header& h) {
  if (h.size != 40 && h.size != 108 && h.size != 124)
    throw RasterError(FailureKind::Corrupt, "ico: bad header size");
  if (h.width <= 0) throw RasterError(FailureKind::Corrupt, "ico: bad width");
  if (h.height <= 0 || h.height % 2 != 0)
    throw RasterError(FailureKind::Corrupt, "ico: bad height");
  const std::uint16_t bc = h.bit_count;
  if (bc != 1 && bc != 4 && bc != 8 && bc != 16 && bc != 24 && bc != 32)
    throw RasterError(FailureKind::Corrupt, "ico: bad bit count");
  const bool masked = h.compression == dib::kBitfields && (bc == 16 || bc == 32);
  if (h.compression != dib::kRgb && !masked)
    throw RasterError(FailureKind::Unsupported, "ico: unsupported compression");
}

dib::PixelFormat IconPixelFormat(ByteReader& in, const dib::Header& h) {
  if (h.compression == dib::kBitfields) {
    std::array<std::uint32_t, 4> masks = h.masks;
    if (h.size == 40) masks = {in.u32le(), in.u32le(), in.u32le(), 0};
    dib::PixelFormat f = dib::MaskedFormat(h.bit_count, masks);
    if (h.bit_count == 16) f.has_alpha = false;
    return f;
  }
  if (h.bit_count == 16) {
    dib::PixelFormat f = dib::Rgb16Format();
    f.has_alpha = false;  // only 32-bit icons carry alpha in their pixels
    return f;
  }
  if (h.bit_count == 32) return dib::Rgb32Format();
  dib::PixelFormat f;
  f.bit_count = h.bit_count;
  return f;
}

// A DIB without file header: header, palette, colour rows, then AND mask rows.
TBitmap DecodeIconDib(Bytes entry, const Limits& limits) {
  ByteReader in(entry);
  const dib::Header h = dib::ReadHeader(in);
  CheckIconHeader(h);
  dib::PixelFormat format = IconPixelFormat(in, h);

  dib::Palette palette{};
  if (h.bit_count <= 8) {
    const std::uint64_t count = h.colours_used != 0 ? h.colours_used : 1u << h.bit_count;
    palette = dib::ReadPalette(in, count, 4);
  } else {
    in.skip(CheckedMul(h.colours_used, 4));  // a palette above 8 bits is never used
  }
  format.palette = &palette;

  const std::uint64_t width = static_cast<std::uint64_t>(h.width);
  const std::uint64_t height = static_cast<std::uint64_t>(h.height / 2);
  // Entries are never compressed, so the rows must all be there and each
  // pixel is paid for by a bit of the entry at least: the densest icons
  // common writers make, 1 bit with its mask, hold 4 pixels a byte. A PNG
  // entry pays under PNG's own rule.
  const std::uint64_t stride = dib::RowStride(width, h.bit_count);
  RequireBytes(CheckedMul(stride, height), in.remaining());
  CheckedPixelCount(width, height, limits);

  TBitmap out =
      TBitmap::ForOverwrite(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  dib::ReadRows(in, stride, format, true, out);
  if (format.has_alpha && AnyAlpha(out)) return out;  // the AND mask is then ignored

  if (in.at_end()) {  // no mask stored: the icon is opaque
    MakeOpaque(out);
    return out;
  }
  const std::uint64_t mask_stride = dib::RowStride(width, 1);
  RequireBytes(CheckedMul(mask_stride, height), in.remaining());
  ApplyAndMask(in, mask_stride, out);
  return out;
}

// ICO and CUR differ only in the resource type at offset 2 and in two
// directory fields that never shape the picture, so either decoder takes
// either type: a cursor named .ico still loads.
TBitmap DecodeIconResource(Bytes data, const Limits& limits) {
  ByteReader in(data);
  if (in.u16le() != 0) throw RasterError(FailureKind::Corrupt, "ico: bad reserved field");
  const std::uint16_t type = in.u16le();
  if (type != 1 && type != 2) throw RasterError(FailureKind::Corrupt, "ico: bad type");
  const std::uint16_t count = in.u16le();
  if (count == 0) throw RasterError(FailureKind::Corrupt, "ico: no entries");
  RequireBytes(CheckedMul(count, 16), in.remaining());

  const Candidate chosen = ChooseEntry(in, count, data);
  // No fall-back to another entry: a broken chosen entry fails the load.
  if (StartsWithPngSignature(chosen.data)) return DecodePng(chosen.data, limits);
  return DecodeIconDib(chosen.data, limits);
}

int ScoreIcoOrCur(Bytes d, std::uint8_t type) {
  return (d[0] == 0 && d[1] == 0 && d[2] == type && d[3] == 0 && (d[4] | d[5]) != 0) ? 1 : 0;
}

}  // namespace

TBitmap DecodeIco(Bytes data, const Limits& limits) { return DecodeIconResource(data, limits); }
TBitmap DecodeCur(Bytes data, const Limits& limits) { return DecodeIconResource(data, limits); }

int ScoreIco(Bytes d) { return ScoreIcoOrCur(d, 1); }
int ScoreCur(Bytes d) { return ScoreIcoOrCur(d, 2); }

}  // namespace qim

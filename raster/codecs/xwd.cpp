// X11 window dumps (XWD, file version 7).
//
//   Header: 25 u32 values, big-endian (little-endian from some writers):
//   header_size, file_version, pixmap_format (0 XYBitmap, 1 XYPixmap,
//   2 ZPixmap), pixmap_depth, width, height, xoffset, byte_order,
//   bitmap_unit, bitmap_bit_order, bitmap_pad, bits_per_pixel,
//   bytes_per_line, visual_class, red/green/blue masks, bits_per_rgb,
//   colormap_entries, ncolors, then the window geometry. The window name
//   fills the header up to header_size.
//   Then ncolors colour entries of 12 bytes in the header's byte order: u32
//   pixel, u16 red, green, blue, u8 flags, u8 pad.
//   Then height rows of bytes_per_line bytes, each starting with xoffset
//   pixels that are not part of the image.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

enum VisualClass : std::uint32_t {
  kStaticGray = 0,
  kGrayScale = 1,
  kStaticColor = 2,
  kPseudoColor = 3,
  kTrueColor = 4,
  kDirectColor = 5,
};

enum PixmapFormat : std::uint32_t { kXYBitmap = 0, kXYPixmap = 1, kZPixmap = 2 };

constexpr std::size_t kHeaderFields = 25;
constexpr std::uint32_t kFileVersion = 7;
constexpr std::uint64_t kColourEntryBytes = 12;
// One bit a pixel holds 8 pixels a byte (pnmtoxwd of a white 8000 x 8000
// bitmap: 8.0 after the colour map). Eight times that is refused; the window
// name and the colour map pay for nothing.
constexpr std::uint64_t kXwdPixelsPerDataByte = 8 * 8;

struct XwdHeader {
  bool big_endian = true;
  std::uint32_t header_size = 0, format = 0, depth = 0, width = 0, height = 0, xoffset = 0;
  bool msb_bytes = true, msb_bits = true;
  std::uint32_t bitmap_unit = 0, bits_per_pixel = 0, bytes_per_line = 0, visual_class = 0;
  std::array<std::uint32_t, 3> masks{};  // red, green, blue
  std::uint32_t ncolors = 0;
};

[[nodiscard]] std::array<std::uint32_t, kHeaderFields> ReadFields(ByteReader& in, bool big_endian) {
  in.seek(0);
  std::array<std::uint32_t, kHeaderFields> f{};
  for (std::uint32_t& v : f) v = big_endian ? in.u32be() : in.u32le();
  return f;
}

std::uint32_t ZeroOrOne(std::uint32_t v) {
  if (v > 1) throw RasterError(FailureKind::Corrupt, "xwd: bad header");
  return v;
}

[[nodiscard]] XwdHeader ReadHeader(ByteReader& in) {
  XwdHeader h;
  auto f = ReadFields(in, true);
  if (f[1] != kFileVersion) {
    f = ReadFields(in, false);
    h.big_endian = false;
  }
  if (f[1] != kFileVersion) throw RasterError(FailureKind::Corrupt, "xwd: bad version");
  h.header_size = f[0];
  h.format = f[2];
  h.depth = f[3];
  h.width = f[4];
  h.height = f[5];
  h.xoffset = f[6];
  h.msb_bytes = ZeroOrOne(f[7]) == 1;
  h.bitmap_unit = f[8];
  h.msb_bits = ZeroOrOne(f[9]) == 1;
  h.bits_per_pixel = f[11];
  h.bytes_per_line = f[12];
  h.visual_class = f[13];
  h.masks = {f[14], f[15], f[16]};
  h.ncolors = f[19];
  if (h.header_size < kHeaderFields * 4 || h.format > kZPixmap || h.visual_class > kDirectColor ||
      h.depth < 1 || h.depth > 32)
    throw RasterError(FailureKind::Corrupt, "xwd: bad header");
  return h;
}

bool IsTrueColour(const XwdHeader& h) {
  return h.visual_class == kTrueColor || h.visual_class == kDirectColor;
}

// Only one plane is supported in the XY formats, and it reads like 1-bit Z data.
[[nodiscard]] std::uint32_t BitsPerPixel(const XwdHeader& h) {
  if (h.format != kZPixmap) {
    if (h.depth != 1) throw RasterError(FailureKind::Unsupported, "xwd: unsupported");
    return 1;
  }
  switch (h.bits_per_pixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: return h.bits_per_pixel;
    default: throw RasterError(FailureKind::Corrupt, "xwd: bad bits per pixel");
  }
}

void CheckLayout(const XwdHeader& h, std::uint32_t bpp) {
  // Within a larger unit the bytes would need swapping first.
  if (bpp == 1 && h.bitmap_unit > 8 && h.msb_bytes != h.msb_bits)
    throw RasterError(FailureKind::Unsupported, "xwd: unsupported");
  const std::uint64_t row_bits = CheckedMul(CheckedAdd(h.xoffset, h.width), bpp);
  if (h.bytes_per_line < (row_bits + 7) / 8)
    throw RasterError(FailureKind::Corrupt, "xwd: bad header");
  if (IsTrueColour(h)) {
    for (std::uint32_t m : h.masks)
      if (m == 0) throw RasterError(FailureKind::Corrupt, "xwd: bad mask");
  } else if ((h.visual_class == kStaticColor || h.visual_class == kPseudoColor) && h.ncolors == 0) {
    throw RasterError(FailureKind::Corrupt, "xwd: no colour map");
  }
}

std::uint32_t DepthMask(std::uint32_t depth) {
  return depth >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << depth) - 1;
}

struct MapEntry {
  std::uint32_t pixel;
  TPixel colour;
};

// Entries sorted by pixel value; of repeated values the first entry counts,
// and entries beyond the depth can never match a pixel.
[[nodiscard]] std::vector<MapEntry> ReadColourMap(ByteReader& in, const XwdHeader& h) {
  const std::uint32_t limit = DepthMask(h.depth);
  std::vector<MapEntry> map;
  for (std::uint32_t i = 0; i < h.ncolors; ++i) {
    const std::uint32_t pixel = h.big_endian ? in.u32be() : in.u32le();
    std::uint16_t rgb[3];
    for (std::uint16_t& c : rgb) c = h.big_endian ? in.u16be() : in.u16le();
    in.skip(2);  // flags, pad
    if (pixel > limit) continue;
    map.push_back({pixel, TPixel{static_cast<std::uint8_t>(rgb[2] >> 8),
                                 static_cast<std::uint8_t>(rgb[1] >> 8),
                                 static_cast<std::uint8_t>(rgb[0] >> 8), 255}});
  }
  std::stable_sort(map.begin(), map.end(),
                   [](const MapEntry& a, const MapEntry& b) { return a.pixel < b.pixel; });
  map.erase(std::unique(map.begin(), map.end(),
                        [](const MapEntry& a, const MapEntry& b) { return a.pixel == b.pixel; }),
            map.end());
  return map;
}

struct PixelLayout {
  std::uint32_t bpp, xoffset;
  bool msb_bytes, msb_bits;
};

std::uint32_t Assemble(const std::uint8_t* p, int n, bool msb_first) {
  std::uint32_t v = 0;
  if (msb_first) {
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

// The raw pixel values of one row; the row holds at least the bytes that
// xoffset + width pixels need.
void ReadRowValues(std::span<const std::uint8_t> row, const PixelLayout& l,
                   std::span<std::uint32_t> out) {
  const std::size_t n = out.size();
  const std::size_t x0 = l.xoffset;
  switch (l.bpp) {
    case 1:
      for (std::size_t x = 0; x < n; ++x) {
        const std::size_t i = x0 + x;
        const unsigned shift = l.msb_bits ? 7 - (i & 7) : (i & 7);
        out[x] = (row[i >> 3] >> shift) & 1;
      }
      break;
    case 4:
      for (std::size_t x = 0; x < n; ++x) {
        const std::size_t i = x0 + x;
        const bool high = ((i & 1) == 0) == l.msb_bytes;
        out[x] = high ? row[i >> 1] >> 4 : row[i >> 1] & 0x0F;
      }
      break;
    case 8:
      for (std::size_t x = 0; x < n; ++x) out[x] = row[x0 + x];
      break;
    default: {
      const int bytes = static_cast<int>(l.bpp / 8);
      const std::uint8_t* p = row.data() + x0 * static_cast<std::size_t>(bytes);
      for (std::size_t x = 0; x < n; ++x, p += bytes) out[x] = Assemble(p, bytes, l.msb_bytes);
      break;
    }
  }
}

struct MaskChannel {
  std::uint32_t mask, shift, max;
};

MaskChannel ChannelOf(std::uint32_t mask) {
  const std::uint32_t shift = static_cast<std::uint32_t>(__builtin_ctz(mask));
  return {mask, shift, mask >> shift};
}

std::uint8_t Field(std::uint32_t v, const MaskChannel& c) { return ScaleSample((v & c.mask) >> c.shift, c.max); }

void MaskedRow(std::span<const std::uint32_t> values, const std::array<MaskChannel, 3>& rgb, TPixel* out) {
  for (std::size_t x = 0; x < values.size(); ++x) {
    const std::uint32_t v = values[x];
    out[x] = TPixel{Field(v, rgb[2]), Field(v, rgb[1]), Field(v, rgb[0]), 255};
  }
}

void GreyRow(std::span<const std::uint32_t> values, std::uint32_t depth_mask, TPixel* out) {
  for (std::size_t x = 0; x < values.size(); ++x) {
    const std::uint8_t g = ScaleSample(values[x] & depth_mask, depth_mask);
    out[x] = TPixel{g, g, g, 255};
  }
}

// A value without an entry is black.
void MappedRow(std::span<const std::uint32_t> values, const std::vector<MapEntry>& map,
               std::uint32_t depth_mask, TPixel* out) {
  for (std::size_t x = 0; x < values.size(); ++x) {
    const std::uint32_t v = values[x] & depth_mask;
    const auto it = std::lower_bound(map.begin(), map.end(), v,
                                     [](const MapEntry& e, std::uint32_t p) { return e.pixel < p; });
    out[x] = (it != map.end() && it->pixel == v) ? it->colour : kOpaqueBlack;
  }
}

}  // namespace

TBitmap DecodeXwd(Bytes data, const Limits& limits) {
  ByteReader in(data);
  const XwdHeader h = ReadHeader(in);
  const std::uint64_t pixels = CheckedPixelCount(h.width, h.height, limits);
  const std::uint32_t bpp = BitsPerPixel(h);
  CheckLayout(h, bpp);
  const std::uint64_t map_bytes = CheckedMul(h.ncolors, kColourEntryBytes);
  const std::uint64_t data_start = CheckedAdd(h.header_size, map_bytes);
  RequirePaidForByData(pixels, data.size() > data_start ? data.size() - data_start : 0,
                       kXwdPixelsPerDataByte);
  RequireBytes(CheckedAdd(data_start, CheckedMul(h.bytes_per_line, h.height)), data.size());

  in.seek(h.header_size);
  // True-colour classes ignore the map, DirectColor included: its maps are
  // normally identity ramps, and some writers leave it out altogether.
  const bool mapped = !IsTrueColour(h) && h.ncolors > 0;
  const std::vector<MapEntry> map = mapped ? ReadColourMap(in, h) : std::vector<MapEntry>{};
  in.seek(data_start);

  const std::array<MaskChannel, 3> channels =
      IsTrueColour(h) ? std::array<MaskChannel, 3>{ChannelOf(h.masks[0]), ChannelOf(h.masks[1]),
                                                   ChannelOf(h.masks[2])}
                      : std::array<MaskChannel, 3>{};
  const PixelLayout layout{bpp, h.xoffset, h.msb_bytes, h.msb_bits};
  const std::uint32_t depth_mask = DepthMask(h.depth);

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(h.width),
                                         static_cast<std::int32_t>(h.height));
  std::vector<std::uint32_t> values(h.width);
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    ReadRowValues(in.take(h.bytes_per_line), layout, values);
    if (IsTrueColour(h)) {
      MaskedRow(values, channels, bitmap.Row(y));
    } else if (mapped) {
      MappedRow(values, map, depth_mask, bitmap.Row(y));
    } else {
      GreyRow(values, depth_mask, bitmap.Row(y));
    }
  }
  return bitmap;
}

// A window dump has no signature: only its extension names it.
int ScoreXwd(Bytes) { return 0; }

}  // namespace qim

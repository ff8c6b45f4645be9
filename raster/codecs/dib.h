#pragma once
// Device-independent bitmap pieces shared by BMP files and the bitmap entries
// of icons and cursors: the header family (OS/2 core, OS/2 2.x, INFO, V2-V5),
// palettes, channel masks and uncompressed rows.
#include <array>
#include <cstdint>

#include "raster/bitmap.h"
#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/pixel_rules.h"

namespace qim::dib {

enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

// The header fields as stored. Fields that a shorter header variant lacks are 0.
struct Header {
  std::uint32_t size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: rows stored top first
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  std::array<std::uint32_t, 4> masks{};  // R, G, B, A; only from V2 and later headers

  bool IsOs2Core() const { return size == 12; }
  // OS/2 2.x headers are the INFO layout cut to any size from 16 to 64.
  bool IsOs2V2() const {
    return size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56;
  }
  bool HasMasksInside() const { return !IsOs2V2() && size >= 52; }
};

// Reads a header of any size the family defines; other sizes fail.
[[nodiscard]] Header ReadHeader(ByteReader& in);

// Indexes past the stored entries read as opaque black, so any 8-bit index is
// a safe lookup.
using Palette = std::array<TPixel, 256>;

// Reads `count` entries of `entry_size` bytes (3 for OS/2 core, else 4);
// at most 256 are kept. Palette entries are always opaque.
[[nodiscard]] Palette ReadPalette(ByteReader& in, std::uint64_t count, unsigned entry_size);

// Where one channel lies inside a 16- or 32-bit pixel.
struct ChannelMask {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint32_t max = 0;  // the field's largest value; 0 for an absent channel

  std::uint8_t Extract(std::uint32_t pixel) const { return ScaleField((pixel & mask) >> shift); }
  std::uint8_t ScaleField(std::uint32_t v) const { return ScaleSample(v, max); }
};

// Fails unless the set bits are contiguous; a zero mask is an absent channel.
[[nodiscard]] ChannelMask MakeChannelMask(std::uint32_t mask);

// How uncompressed rows map onto pixels.
struct PixelFormat {
  std::uint16_t bit_count = 0;          // 1, 2, 4, 8, 16, 24 or 32
  const Palette* palette = nullptr;     // for 8 bits and fewer
  ChannelMask red, green, blue, alpha;  // for 16 and 32 bits
  bool has_alpha = false;               // without it, masked pixels are opaque
};

// The layouts that plain RGB compression implies, with the spare bits as alpha.
[[nodiscard]] PixelFormat Rgb16Format();
[[nodiscard]] PixelFormat Rgb32Format();
[[nodiscard]] PixelFormat MaskedFormat(std::uint16_t bit_count,
                                       const std::array<std::uint32_t, 4>& masks);

// Bytes per stored row: rows are padded to a multiple of 4 bytes.
[[nodiscard]] std::uint64_t RowStride(std::uint64_t width, unsigned bit_count);

// Fills every pixel of `out` from rows of `stride` bytes read from `in`; the
// caller has checked that stride x height bytes remain.
void ReadRows(ByteReader& in, std::uint64_t stride, const PixelFormat& format, bool bottom_up,
              TBitmap& out);

}  // namespace qim::dib

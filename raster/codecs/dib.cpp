/*
 * Turns the stored parts of a device-independent bitmap into a Header, a Palette, channel masks
 * and finally TPixel rows. The steps share one ByteReader that only moves forward, so a caller
 * reads the header first, then any masks or palette that follow it, then the rows. ReadHeader
 * checks only the header's size; the dimensions, bit count and compression it returns are as
 * stored and are the caller's to check. ReadRows picks a row reader by bit count, and the row
 * readers themselves index without checks.
 */
#include "raster/codecs/dib.h"

#include <algorithm>
#include <bit>

#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim::dib {

namespace {

// The largest header of the family (V5) after its size field.
constexpr std::size_t kLongestHeaderBody = 120;

Header ReadCoreHeader(ByteReader& in) {
  // This layout has no compression or colour count, so both keep their defaults, kRgb and 0. Its
  // sides are unsigned 16-bit values, so the height is never negative here.
  Header h;
  h.size = 12;
  h.width = in.u16le();
  h.height = in.u16le();
  h.planes = in.u16le();
  h.bit_count = in.u16le();
  return h;
}

// Shorter variants simply end early, so reading a zero-padded copy of the
// header gives 0 for every field they lack.
Header ReadInfoHeader(ByteReader& in, std::uint32_t size) {
  std::array<std::uint8_t, kLongestHeaderBody> body{};
  // The size counts its own 4 bytes, which ReadHeader has already consumed. The sizes let through
  // there, 16 to 124, leave 12 to 120 bytes, so the subtraction can't wrap and the copy fits the
  // buffer.
  const Bytes stored = in.take(size - 4);
  std::copy(stored.begin(), stored.end(), body.begin());
  ByteReader f(body);
  Header h;
  h.size = size;
  h.width = f.i32le();
  h.height = f.i32le();
  h.planes = f.u16le();
  h.bit_count = f.u16le();
  h.compression = f.u32le();
  f.skip(4 + 4 + 4);  // image size and resolution: never trusted
  h.colours_used = f.u32le();
  f.skip(4);  // colours important
  // A 52-byte header ends after three masks, so its alpha mask comes from the padding as 0. Masks
  // that follow a 40-byte header are not read here; the caller must take them from the reader.
  if (h.HasMasksInside())
    for (std::uint32_t& m : h.masks) m = f.u32le();
  return h;
}

void ReadIndexedRow(Bytes row, unsigned bits, const Palette& palette, TPixel* dst,
                    std::int32_t width) {
  if (bits == 8) {
    for (std::int32_t x = 0; x < width; ++x) dst[x] = palette[row[static_cast<std::size_t>(x)]];
    return;
  }
  // The leftmost pixel sits in the most significant bits of its byte.
  const unsigned per_byte = 8 / bits;
  const unsigned field = (1u << bits) - 1;
  for (std::int32_t x = 0; x < width; ++x) {
    const unsigned byte = row[static_cast<std::size_t>(x) / per_byte];
    // With 4 bits per pixel, byte 0xA7 holds two pixels: x = 0 shifts by 4 and gives index 10, x =
    // 1 shifts by 0 and gives index 7.
    const unsigned shift = 8 - bits - (static_cast<unsigned>(x) % per_byte) * bits;
    dst[x] = palette[(byte >> shift) & field];
  }
}

void ReadBgrRow(Bytes row, TPixel* dst, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::size_t i = static_cast<std::size_t>(x) * 3;
    dst[x] = TPixel{row[i], row[i + 1], row[i + 2], 255};
  }
}

// TPixel takes its channels in the order blue, green, red, alpha.
TPixel SplitMasked(std::uint32_t v, const PixelFormat& f) {
  return TPixel{f.blue.Extract(v), f.green.Extract(v), f.red.Extract(v),
                f.has_alpha ? f.alpha.Extract(v) : std::uint8_t{255}};
}

void ReadMasked16Row(Bytes row, const PixelFormat& f, TPixel* dst, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::size_t i = static_cast<std::size_t>(x) * 2;
    dst[x] = SplitMasked(std::uint32_t{row[i]} | (std::uint32_t{row[i + 1]} << 8), f);
  }
}

void ReadMasked32Row(Bytes row, const PixelFormat& f, TPixel* dst, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::size_t i = static_cast<std::size_t>(x) * 4;
    const std::uint32_t v = std::uint32_t{row[i]} | (std::uint32_t{row[i + 1]} << 8) |
                            (std::uint32_t{row[i + 2]} << 16) | (std::uint32_t{row[i + 3]} << 24);
    dst[x] = SplitMasked(v, f);
  }
}

}  // namespace

Header ReadHeader(ByteReader& in) {
  const std::uint32_t size = in.u32le();
  if (size == 12) return ReadCoreHeader(in);
  if ((size >= 16 && size <= 64) || size == 108 || size == 124) return ReadInfoHeader(in, size);
  throw RasterError(FailureKind::Corrupt, "dib: bad header size");
}

Palette ReadPalette(ByteReader& in, std::uint64_t count, unsigned entry_size) {
  // The whole table must be present, including entries past 256 that are dropped below.
  RequireBytes(CheckedMul(count, entry_size), in.remaining());
  Palette palette;
  palette.fill(kOpaqueBlack);
  const std::uint64_t kept = std::min<std::uint64_t>(count, palette.size());
  for (std::uint64_t i = 0; i < kept; ++i) {
    const Bytes e = in.take(entry_size);
    palette[i] = TPixel{e[0], e[1], e[2], 255};  // a fourth byte is never alpha
  }
  // Leaves the reader just past the table: 300 entries of 4 bytes keep 256 and skip 176 bytes.
  in.skip((count - kept) * entry_size);
  return palette;
}

ChannelMask MakeChannelMask(std::uint32_t mask) {
  // Must come first: a zero mask has 32 trailing zeros, and shifting a 32-bit value by 32 is
  // undefined.
  if (mask == 0) return {};
  ChannelMask c;
  c.mask = mask;
  c.shift = static_cast<unsigned>(std::countr_zero(mask));
  c.max = mask >> c.shift;
  // A contiguous field shifted down is one less than a power of two, so it shares no bit with its
  // successor. 0x03E0 gives 31, and 31 & 32 is 0; 0x0500 gives 5, and 5 & 6 is 4, so it fails.
  if ((std::uint64_t{c.max} & (std::uint64_t{c.max} + 1)) != 0)
    throw RasterError(FailureKind::Corrupt, "dib: mask bits not contiguous");
  return c;
}

PixelFormat MaskedFormat(std::uint16_t bit_count, const std::array<std::uint32_t, 4>& masks) {
  PixelFormat f;
  f.bit_count = bit_count;
  f.red = MakeChannelMask(masks[0]);
  f.green = MakeChannelMask(masks[1]);
  f.blue = MakeChannelMask(masks[2]);
  f.alpha = MakeChannelMask(masks[3]);
  // Callers may clear this flag afterwards to ignore the alpha bits, as the icon decoder does for
  // 16-bit images.
  f.has_alpha = masks[3] != 0;
  return f;
}

PixelFormat Rgb16Format() { return MaskedFormat(16, {0x7C00, 0x03E0, 0x001F, 0x8000}); }

PixelFormat Rgb32Format() {
  return MaskedFormat(32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
}

std::uint64_t RowStride(std::uint64_t width, unsigned bit_count) {
  // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, 151 / 32 is
  // 4 words, so 16 bytes hold 15 bytes of pixels.
  return CheckedAdd(CheckedMul(width, bit_count), 31) / 32 * 4;
}

void ReadRows(ByteReader& in, std::uint64_t stride, const PixelFormat& format, bool bottom_up,
              TBitmap& out) {
  const std::int32_t width = out.Width();
  const std::int32_t height = out.Height();
  // This keeps the row readers inside each row. A longer stride is accepted, and its surplus bytes
  // are ignored.
  if (stride < RowStride(static_cast<std::uint64_t>(width), format.bit_count))
    throw InternalError("dib: stride shorter than a row");
  if (format.bit_count <= 8 && format.palette == nullptr)
    throw InternalError("dib: indexed rows without a palette");
  for (std::int32_t i = 0; i < height; ++i) {
    const Bytes row = in.take(stride);
    // For bottom-up data of height 3, stored row 0 lands in bitmap row 2.
    TPixel* dst = out.Row(bottom_up ? height - 1 - i : i);
    switch (format.bit_count) {
      case 1:
      case 2:
      case 4:
      case 8:
        ReadIndexedRow(row, format.bit_count, *format.palette, dst, width);
        break;
      case 16:
        ReadMasked16Row(row, format, dst, width);
        break;
      case 24:
        ReadBgrRow(row, dst, width);
        break;
      case 32:
        ReadMasked32Row(row, format, dst, width);
        break;
      default:
        throw InternalError("dib: unchecked bit count");
    }
  }
}

}  // namespace qim::dib

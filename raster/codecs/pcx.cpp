// PCX (ZSoft Paintbrush). A 128-byte little-endian header:
//   0 0A | 1 version 0,2,3,4,5 | 2 encoding 1 RLE, 0 raw | 3 bits per plane
//   4 Xmin, Ymin, Xmax, Ymax (u16) | 16 palette, 16 x (R, G, B)
//   65 planes | 66 bytes per plane line (u16) | 68.. ignored
// From 128: scan lines top to bottom, each holding its planes one after the
// other, bytes-per-line bytes each. RLE: a byte C0..FF repeats the next byte
// (byte AND 3F) times, a smaller byte stands for itself; runs may cross line
// ends. An 8-bit file may end with 0C and a 256 x (R, G, B) palette.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kVgaPaletteSize = 1 + 256 * 3;
constexpr std::uint8_t kVgaPaletteMark = 0x0C;
constexpr std::uint64_t kMaxRunLength = 63;
// ppmtopcx of a white 65535 x 1000 bitmap: 250 pixels a byte after the
// header, near the most 1-bit RLE gives (a pair of bytes, 504 pixels).
// Eight times that is refused, and the 256-colour palette pays for none.
constexpr std::uint64_t kPcxPixelsPerDataByte = 2048;

using Palette = std::array<TPixel, 256>;

enum class PcxLayout { kBitPlanes, kPackedIndices, kByteIndices, kRgbPlanes, kRgbaPlanes };

struct PcxHeader {
  std::uint8_t version = 0;
  bool rle = false;
  std::uint8_t bits = 0;
  std::uint8_t planes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Length of one plane's line, not of the whole scan line. It may exceed what the pixels need;
  // the expanders stop at the width, so padding bytes are passed over.
  std::uint32_t bytes_per_line = 0;
  std::array<TPixel, 16> palette{};
  PcxLayout layout = PcxLayout::kBitPlanes;
};

// Each entry is 0xRRGGBB; ChoosePalette splits it by shifts of 16, 8 and 0.
constexpr std::array<std::uint32_t, 16> kEgaPalette = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

TPixel Opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TPixel{b, g, r, 255}; }

// Any pair not listed fails as Unsupported, so later code may rely on indices of at most 4 bits
// for the bit-plane and packed layouts.
PcxLayout LayoutFor(std::uint8_t bits, std::uint8_t planes) {
  if (bits == 1 && planes >= 1 && planes <= 4) return PcxLayout::kBitPlanes;
  if ((bits == 2 || bits == 4) && planes == 1) return PcxLayout::kPackedIndices;
  if (bits == 8 && planes == 1) return PcxLayout::kByteIndices;
  if (bits == 8 && planes == 3) return PcxLayout::kRgbPlanes;
  if (bits == 8 && planes == 4) return PcxLayout::kRgbaPlanes;
  throw RasterError(FailureKind::Unsupported, "pcx: unsupported depth");
}

PcxHeader ReadHeader(ByteReader& in) {
  PcxHeader h;
  if (in.u8() != 0x0A) throw RasterError(FailureKind::Corrupt, "pcx: bad header");
  h.version = in.u8();
  if (h.version == 1 || h.version > 5) throw RasterError(FailureKind::Corrupt, "pcx: bad header");
  const std::uint8_t encoding = in.u8();
  if (encoding > 1) throw RasterError(FailureKind::Corrupt, "pcx: bad header");
  h.rle = encoding == 1;
  h.bits = in.u8();
  const std::uint16_t xmin = in.u16le(), ymin = in.u16le();
  const std::uint16_t xmax = in.u16le(), ymax = in.u16le();
  if (xmax < xmin || ymax < ymin) throw RasterError(FailureKind::Corrupt, "pcx: bad header");
  // The maximum is inclusive: 0 to 639 gives 640. The full u16 range gives 65536, which is why the
  // sum is made in 32 bits.
  h.width = std::uint32_t{xmax} - xmin + 1;
  h.height = std::uint32_t{ymax} - ymin + 1;
  in.skip(4);  // resolution
  for (TPixel& p : h.palette) {
    const auto rgb = in.take(3);
    p = Opaque(rgb[0], rgb[1], rgb[2]);
  }
  in.skip(1);
  h.planes = in.u8();
  h.bytes_per_line = in.u16le();
  // The fields read so far end at 68, so this passes over 60 bytes and leaves the reader on the
  // first scan line.
  in.skip(kHeaderSize - in.position());
  h.layout = LayoutFor(h.bits, h.planes);
  // The expanders index a plane's line by x without bounds checks and depend on this. At 1 bit, a
  // width of 10 needs (10 + 7) / 8 = 2 bytes.
  if (h.bytes_per_line < (std::uint64_t{h.width} * h.bits + 7) / 8)
    throw RasterError(FailureKind::Corrupt, "pcx: bad header");
  return h;
}

// A pair gives at most 63 bytes, but a lone literal gives one byte for one,
// so a remainder of a single byte costs one byte rather than a pair.
std::uint64_t MinRleBytes(std::uint64_t total) {
  // For 64 bytes the rest is 1, giving 2 + 1 = 3; for 65 it is 2, giving 2 + 2 = 4, since two
  // literals cost as much as one pair.
  const std::uint64_t rest = total % kMaxRunLength;
  return 2 * (total / kMaxRunLength) + std::min<std::uint64_t>(rest, 2);
}

bool HasVgaPalette(Bytes data) {
  return data.size() >= kHeaderSize + kVgaPaletteSize &&
         data[data.size() - kVgaPaletteSize] == kVgaPaletteMark;
}

// The result has 256 entries for every layout, so a byte index needs no range check. The RGB
// layouts get one too, but their expander never looks at it.
Palette ChoosePalette(const PcxHeader& h, Bytes data) {
  Palette pal{};
  if (h.layout == PcxLayout::kByteIndices) {
    if (HasVgaPalette(data)) {
      const Bytes rgb = data.last(kVgaPaletteSize - 1);
      for (std::size_t i = 0; i < pal.size(); ++i)
        pal[i] = Opaque(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    } else {
      // Without a trailing palette the index itself is the grey level.
      for (std::size_t i = 0; i < pal.size(); ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        pal[i] = Opaque(v, v, v);
      }
    }
    return pal;
  }
  // Version 3 files carry no palette, whatever the header bytes hold.
  if (h.version == 3 && h.bits * h.planes == 4) {
    for (std::size_t i = 0; i < kEgaPalette.size(); ++i) {
      const std::uint32_t c = kEgaPalette[i];
      pal[i] = Opaque(static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                      static_cast<std::uint8_t>(c));
    }
    return pal;
  }
  std::copy(h.palette.begin(), h.palette.end(), pal.begin());
  // Two equal entries would make a one-bit picture a single flat colour, so black and white
  // replace them.
  if (h.bits * h.planes == 1 && pal[0] == pal[1]) {
    pal[0] = Opaque(0, 0, 0);
    pal[1] = Opaque(255, 255, 255);
  }
  return pal;
}

// The RLE stream runs across line ends, so the pending run outlives a line.
class RleLineReader {
 public:
  explicit RleLineReader(ByteReader& in) : in_(in) {}

  // Fills the line completely before returning. If a run of 5 starts with 2 bytes of room, 2 are
  // written and the other 3 open the next call's line. A count of 0 (byte C0) consumes its value
  // byte and yields nothing.
  void Fill(std::span<std::uint8_t> line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
      if (run_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(run_left_, line.size() - pos);
        std::memset(line.data() + pos, run_value_, n);
        pos += n;
        run_left_ -= static_cast<std::uint32_t>(n);
        continue;
      }
      const std::uint8_t b = in_.u8();
      if (b >= 0xC0) {
        run_left_ = b & 0x3Fu;
        run_value_ = in_.u8();
      } else {
        line[pos++] = b;
      }
    }
  }

 private:
  ByteReader& in_;
  std::uint32_t run_left_ = 0;
  std::uint8_t run_value_ = 0;
};

// The leftmost pixel is the high bit, and plane p supplies bit p of the index. For x = 10 that is
// byte 1 of each plane, shifted right by 5.
void ExpandBitPlanes(const std::uint8_t* line, std::size_t bpl, unsigned planes,
                     const Palette& pal, TPixel* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::size_t byte = x >> 3;
    const unsigned shift = 7 - (x & 7);
    unsigned index = 0;
    for (unsigned p = 0; p < planes; ++p) index |= ((line[p * bpl + byte] >> shift) & 1u) << p;
    out[x] = pal[index];
  }
}

void ExpandPackedIndices(const std::uint8_t* line, unsigned bits, const Palette& pal,
                         TPixel* out, std::uint32_t width) {
  const unsigned per_byte = 8 / bits;
  const unsigned mask = (1u << bits) - 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    // The leftmost pixel sits in the high bits. With 2 bits and x = 5, the byte is 1 and the shift
    // is 8 - 2 * (1 + 1) = 4.
    const unsigned shift = 8 - bits * (x % per_byte + 1);
    out[x] = pal[(line[x / per_byte] >> shift) & mask];
  }
}

void ExpandByteIndices(const std::uint8_t* line, const Palette& pal, TPixel* out,
                       std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) out[x] = pal[line[x]];
}

void ExpandRgbPlanes(const std::uint8_t* line, std::size_t bpl, bool with_alpha, TPixel* out,
                     std::uint32_t width) {
  const std::uint8_t* r = line;
  const std::uint8_t* g = line + bpl;
  const std::uint8_t* b = line + 2 * bpl;
  // With three planes this points just past the line, so it may be read only when with_alpha is
  // set.
  const std::uint8_t* a = line + 3 * bpl;
  for (std::uint32_t x = 0; x < width; ++x)
    out[x] = TPixel{b[x], g[x], r[x], with_alpha ? a[x] : std::uint8_t{255}};
}

void ExpandLine(const PcxHeader& h, const Palette& pal, const std::uint8_t* line, TPixel* out) {
  switch (h.layout) {
    case PcxLayout::kBitPlanes:
      return ExpandBitPlanes(line, h.bytes_per_line, h.planes, pal, out, h.width);
    case PcxLayout::kPackedIndices:
      return ExpandPackedIndices(line, h.bits, pal, out, h.width);
    case PcxLayout::kByteIndices:
      return ExpandByteIndices(line, pal, out, h.width);
    case PcxLayout::kRgbPlanes:
      return ExpandRgbPlanes(line, h.bytes_per_line, false, out, h.width);
    case PcxLayout::kRgbaPlanes:
      return ExpandRgbPlanes(line, h.bytes_per_line, true, out, h.width);
  }
  throw InternalError("pcx: unknown layout");
}

}  // namespace

TBitmap DecodePcx(Bytes data, const Limits& limits) {
  ByteReader in(data);
  const PcxHeader h = ReadHeader(in);
  const std::uint64_t pixels = CheckedPixelCount(h.width, h.height, limits);
  const std::uint64_t palette =
      h.layout == PcxLayout::kByteIndices && HasVgaPalette(data) ? kVgaPaletteSize : 0;
  RequirePaidForByData(pixels, in.remaining() - palette, kPcxPixelsPerDataByte);
  const std::uint64_t line_size = CheckedMul(h.planes, h.bytes_per_line);
  const std::uint64_t total = CheckedMul(line_size, h.height);
  RequireBytes(h.rle ? MinRleBytes(total) : total, in.remaining());

  const Palette pal = ChoosePalette(h, data);
  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(h.width),
                                         static_cast<std::int32_t>(h.height));
  std::vector<std::uint8_t> line(h.rle ? static_cast<std::size_t>(line_size) : 0);
  RleLineReader rle(in);
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    if (h.rle) {
      rle.Fill(line);
      ExpandLine(h, pal, line.data(), bitmap.Row(y));
    } else {
      ExpandLine(h, pal, in.take(line_size).data(), bitmap.Row(y));
    }
  }
  if (h.layout == PcxLayout::kRgbaPlanes) OpaqueIfAllTransparent(bitmap);
  return bitmap;
}

// Looser than ReadHeader, as planes and dimensions are not examined: 2 bits with 4 planes scores 2
// here, yet decoding it fails as Unsupported.
int ScorePcx(Bytes d) {
  return (d[0] == 0x0A && OneOf(d[1], {0, 2, 3, 4, 5}) && OneOf(d[2], {0, 1}) &&
          OneOf(d[3], {1, 2, 4, 8}))
             ? 2
             : 0;
}

}  // namespace qim

// TGA (Truevision). An 18-byte little-endian header:
//   0 ID length | 1 colour map type 0/1 | 2 image type 1 mapped, 2 true colour,
//   3 grey, +8 with RLE | 3 first map index (u16) | 5 map length (u16)
//   7 map entry bits | 8 origin (ignored) | 12 width, 14 height (u16)
//   16 pixel bits | 17 descriptor: bits 0-3 alpha bits, 4 right to left,
//   5 top row first, 6-7 interleaving
// Then the ID, the colour map (also present, and skipped, in true-colour
// files), the pixels. RLE packet: header h, bit 7 set -> one value repeated
// (h AND 7F) + 1 times, else (h AND 7F) + 1 values; packets cross rows.
// TGA 2.0 ends with a 26-byte footer: extension offset (u32), developer
// offset (u32), "TRUEVISION-XFILE.\0"; extension byte 494 says what alpha is.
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

constexpr std::size_t kHeaderSize = 18;
constexpr std::uint64_t kMaxPacketPixels = 128;
constexpr std::size_t kFooterSize = 26;
constexpr std::string_view kFooterSignature{"TRUEVISION-XFILE.\0", 18};
constexpr std::uint64_t kAttributesOffset = 494;
// pamtotga -mono of a white 65535 x 2000 image: 64.0 pixels a byte of pixel
// data, the most RLE gives 8-bit values (a packet of 2 bytes holds 128).
// Eight times that is refused, and the ID, a colour map that true-colour
// pixels skip, and the areas after the pixels pay for nothing.
constexpr std::uint64_t kTgaPixelsPerDataByte = 8 * 64;

enum class TgaLayout {
  kIndex8, kIndex16, kBgr15, kBgra5551, kBgr24, kBgra32, kGrey8, kGreyAlpha16
};

// kAsStored is also the answer when the footer or its extension area is missing or inconsistent.
enum class AlphaMeaning { kAsStored, kNone, kPremultiplied };

struct TgaHeader {
  std::uint8_t id_length = 0;
  bool has_map = false;
  std::uint8_t image_type = 0;
  std::uint16_t map_first = 0;
  std::uint16_t map_length = 0;
  std::uint8_t map_bits = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t pixel_bits = 0;
  std::uint8_t alpha_bits = 0;
  bool right_to_left = false;
  bool top_first = false;
};

// Consumes exactly 18 bytes, leaving the reader at the ID. Depths and image types other than 0 are
// not judged here but in PixelLayout.
[[nodiscard]] TgaHeader ReadHeader(ByteReader& in) {
  TgaHeader h;
  h.id_length = in.u8();
  const std::uint8_t map_type = in.u8();
  if (map_type > 1) throw RasterError(FailureKind::Corrupt, "tga: bad header");
  h.has_map = map_type == 1;
  h.image_type = in.u8();
  h.map_first = in.u16le();
  h.map_length = in.u16le();
  h.map_bits = in.u8();
  in.skip(4);  // screen origin
  h.width = in.u16le();
  h.height = in.u16le();
  h.pixel_bits = in.u8();
  const std::uint8_t descriptor = in.u8();
  h.alpha_bits = descriptor & 0x0F;
  h.right_to_left = (descriptor & 0x10) != 0;
  h.top_first = (descriptor & 0x20) != 0;
  if (h.image_type == 0) throw RasterError(FailureKind::Unsupported, "tga: no image");
  if (descriptor & 0xC0)
    throw RasterError(FailureKind::Unsupported, "tga: interleaving not supported");
  return h;
}

// Relies on PixelLayout having already refused types other than 1-3 and 9-11.
bool IsRle(const TgaHeader& h) { return h.image_type >= 9; }

// 16-bit values carry alpha in bit 15 only when the descriptor says there
// is an alpha bit; 32-bit values always carry it.
[[nodiscard]] TgaLayout ColourLayout(std::uint8_t bits, std::uint8_t alpha_bits) {
  switch (bits) {
    case 15: return TgaLayout::kBgr15;
    case 16: return alpha_bits >= 1 ? TgaLayout::kBgra5551 : TgaLayout::kBgr15;
    case 24: return TgaLayout::kBgr24;
    case 32: return TgaLayout::kBgra32;
  }
  throw RasterError(FailureKind::Unsupported, "tga: unsupported depth");
}

// Besides choosing the layout, this is the gate for depth: what passes takes 1 to 4 bytes per
// value, which RleRowReader's 4-byte buffer depends on.
[[nodiscard]] TgaLayout PixelLayout(const TgaHeader& h) {
  switch (h.image_type) {
    case 1:
    case 9:
      if (!h.has_map) throw RasterError(FailureKind::Corrupt, "tga: missing colour map");
      if (h.pixel_bits == 8) return TgaLayout::kIndex8;
      if (h.pixel_bits == 16) return TgaLayout::kIndex16;
      throw RasterError(FailureKind::Unsupported, "tga: unsupported depth");
    case 2:
    case 10:
      return ColourLayout(h.pixel_bits, h.alpha_bits);
    case 3:
    case 11:
      if (h.pixel_bits == 8) return TgaLayout::kGrey8;
      if (h.pixel_bits == 16) return TgaLayout::kGreyAlpha16;
      throw RasterError(FailureKind::Unsupported, "tga: unsupported depth");
  }
  throw RasterError(FailureKind::Unsupported, "tga: unsupported image type");
}

// Rounds up to whole bytes, so 15-bit values take (15 + 7) / 8 = 2.
unsigned BytesPerValue(std::uint8_t bits) { return (bits + 7u) / 8u; }

// The mask lets callers pass a shifted value with higher bits still in it: FC00 hex >> 10 is 63,
// and the mask drops the alpha bit to leave 31.
std::uint8_t Scale5(unsigned v) { return ScaleSample(v & 31u, 31); }

std::uint16_t U16At(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// entries[0] belongs to pixel index `first`, not to index 0.
struct ColourMap {
  std::vector<TPixel> entries;
  std::uint32_t first = 0;

  // An index outside the map gives opaque black instead of an error. With first = 16 and 4
  // entries, index 18 reads entry 2 and index 20 is black; below 16 the subtraction wraps, which
  // the index >= first test catches.
  TPixel operator[](std::uint32_t index) const {
    const std::uint32_t i = index - first;
    return index >= first && i < entries.size() ? entries[i] : kOpaqueBlack;
  }
};

// Does no bounds checks: src must hold count whole values and out must have room for count pixels.
// The map is read only by the two index layouts.
void ConvertValues(TgaLayout layout, const std::uint8_t* src, std::size_t count,
                   const ColourMap& map, TPixel* out) {
  switch (layout) {
    case TgaLayout::kIndex8:
      for (std::size_t i = 0; i < count; ++i) out[i] = map[src[i]];
      return;
    case TgaLayout::kIndex16:
      for (std::size_t i = 0; i < count; ++i) out[i] = map[U16At(src + 2 * i)];
      return;
    case TgaLayout::kBgr15:
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned v = U16At(src + 2 * i);
        // Blue sits in the low five bits, then green, then red, matching TPixel's B, G, R, A
        // order.
        out[i] = TPixel{Scale5(v), Scale5(v >> 5), Scale5(v >> 10), 255};
      }
      return;
    case TgaLayout::kBgra5551:
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned v = U16At(src + 2 * i);
        out[i] = TPixel{Scale5(v), Scale5(v >> 5), Scale5(v >> 10),
                        static_cast<std::uint8_t>((v & 0x8000u) ? 255 : 0)};
      }
      return;
    case TgaLayout::kBgr24:
      for (std::size_t i = 0; i < count; ++i)
        out[i] = TPixel{src[3 * i], src[3 * i + 1], src[3 * i + 2], 255};
      return;
    case TgaLayout::kBgra32:
      for (std::size_t i = 0; i < count; ++i)
        out[i] = TPixel{src[4 * i], src[4 * i + 1], src[4 * i + 2], src[4 * i + 3]};
      return;
    case TgaLayout::kGrey8:
      for (std::size_t i = 0; i < count; ++i) out[i] = TPixel{src[i], src[i], src[i], 255};
      return;
    case TgaLayout::kGreyAlpha16:
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t g = src[2 * i];
        out[i] = TPixel{g, g, g, src[2 * i + 1]};
      }
      return;
  }
  // Each layout above returns, so this is reached only by a value without a case.
  throw InternalError("tga: unknown layout");
}

// The colour map is present whenever the map type says so, and is skipped
// when the pixels do not index it.
[[nodiscard]] ColourMap ReadColourMap(ByteReader& in, const TgaHeader& h, bool indexed) {
  ColourMap map;
  if (!h.has_map) return map;
  const std::uint64_t size = CheckedMul(h.map_length, BytesPerValue(h.map_bits));
  // Skipping comes before ColourLayout, so an unused map of an odd depth does not make a
  // true-colour or grey file fail.
  if (!indexed) {
    in.skip(size);
    return map;
  }
  const TgaLayout layout = ColourLayout(h.map_bits, h.alpha_bits);
  const Bytes bytes = in.take(size);
  map.first = h.map_first;
  map.entries.resize(h.map_length);
  // The map is passed to its own conversion only to fill the parameter; ColourLayout never yields
  // an index layout, so the half-built entries are not looked up.
  ConvertValues(layout, bytes.data(), map.entries.size(), map, map.entries.data());
  return map;
}

// Pixel values of the RLE stream, one stored row at a time; a packet may
// run on into the next row.
class RleRowReader {
 public:
  RleRowReader(ByteReader& in, unsigned value_size) : in_(in), value_size_(value_size) {}

  // The row length must be a multiple of value_size_, or n would reach 0 with bytes still to fill
  // and the loop would not end.
  void Fill(std::span<std::uint8_t> row) {
    std::size_t pos = 0;
    while (pos < row.size()) {
      if (left_ == 0) StartPacket();
      // Stops at the row's end and keeps the rest in left_: with rows of 100 pixels, a packet of
      // 128 gives 100 now and 28 to the next call.
      const std::size_t n = std::min<std::size_t>(left_, (row.size() - pos) / value_size_);
      if (repeat_) {
        for (std::size_t i = 0; i < n; ++i, pos += value_size_)
          std::memcpy(row.data() + pos, value_.data(), value_size_);
      } else {
        const Bytes raw = in_.take(n * value_size_);
        std::memcpy(row.data() + pos, raw.data(), raw.size());
        pos += raw.size();
      }
      left_ -= static_cast<std::uint32_t>(n);
    }
  }

 private:
  // Header 83 hex means one value used 4 times, 03 hex means 4 separate values. The count is at
  // least 1, so Fill always advances. Only a repeated value is read here; separate ones are taken
  // as rows need them.
  void StartPacket() {
    const std::uint8_t h = in_.u8();
    left_ = (h & 0x7Fu) + 1;
    repeat_ = (h & 0x80) != 0;
    if (repeat_) std::memcpy(value_.data(), in_.take(value_size_).data(), value_size_);
  }

  ByteReader& in_;
  unsigned value_size_;
  std::uint32_t left_ = 0;
  bool repeat_ = false;
  std::array<std::uint8_t, 4> value_{};
};

// Run before allocating, so a tiny file cannot claim a huge picture. For RLE it is only a lower
// bound, the cost if each packet were a full repeat: 1000 pixels of 3 bytes need 8 packets of 4
// bytes, so 32 bytes.
void RequirePixelData(const TgaHeader& h, std::uint64_t pixels, unsigned value_size,
                      std::uint64_t available) {
  if (!IsRle(h)) return RequireBytes(CheckedMul(pixels, value_size), available);
  const std::uint64_t packets = (pixels + kMaxPacketPixels - 1) / kMaxPacketPixels;
  RequireBytes(CheckedMul(packets, 1 + value_size), available);
}

bool HasFooter(Bytes data) {
  return data.size() >= kHeaderSize + kFooterSize &&
         std::equal(kFooterSignature.begin(), kFooterSignature.end(),
                    data.last(kFooterSize).begin() + 8);
}

// Where the pixel data that starts at `start` can end: at the footer, or
// before it at an extension or developer area that lies past `start`.
[[nodiscard]] std::uint64_t PixelDataEnd(Bytes data, std::uint64_t start) {
  if (!HasFooter(data)) return data.size();
  std::uint64_t end = data.size() - kFooterSize;
  ByteReader in(data);
  in.seek(end);
  for (int area = 0; area < 2; ++area) {
    const std::uint64_t offset = in.u32le();
    if (offset >= start && offset < end) end = offset;
  }
  return end;
}

[[nodiscard]] AlphaMeaning AlphaFromFooter(Bytes data) {
  if (!HasFooter(data)) return AlphaMeaning::kAsStored;
  ByteReader in(data);
  in.seek(data.size() - kFooterSize);
  const std::uint64_t extension = in.u32le();
  if (extension == 0 || extension + 2 > data.size()) return AlphaMeaning::kAsStored;
  in.seek(extension);
  const std::uint16_t size = in.u16le();
  if (size <= kAttributesOffset || extension + size > data.size()) return AlphaMeaning::kAsStored;
  switch (data[extension + kAttributesOffset]) {
    case 0:
    case 1:
    case 2: return AlphaMeaning::kNone;
    case 4: return AlphaMeaning::kPremultiplied;
  }
  return AlphaMeaning::kAsStored;
}

void MakeOpaque(TBitmap& bitmap) {
  for (TPixel& p : bitmap.Pixels()) p.A = 255;
}

// Rounds to nearest, and needs a nonzero alpha: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
// colour larger than its alpha would pass 255 and is clamped.
std::uint8_t Unpremultiply(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>(std::min<unsigned>(255, (c * 255u + a / 2u) / a));
}

void UnpremultiplyAll(TBitmap& bitmap) {
  for (TPixel& p : bitmap.Pixels()) {
    // Avoids dividing by zero; such pixels keep their stored colour.
    if (p.A == 0) continue;
    p.B = Unpremultiply(p.B, p.A);
    p.G = Unpremultiply(p.G, p.A);
    p.R = Unpremultiply(p.R, p.A);
  }
}

}  // namespace

TBitmap DecodeTga(Bytes data, const Limits& limits) {
  ByteReader in(data);
  const TgaHeader h = ReadHeader(in);
  const TgaLayout layout = PixelLayout(h);
  const std::uint64_t pixels = CheckedPixelCount(h.width, h.height, limits);
  in.skip(h.id_length);
  const bool indexed = layout == TgaLayout::kIndex8 || layout == TgaLayout::kIndex16;
  const ColourMap map = ReadColourMap(in, h, indexed);
  const unsigned value_size = BytesPerValue(h.pixel_bits);
  const std::uint64_t start = in.position();
  RequirePaidForByData(pixels, PixelDataEnd(data, start) - start, kTgaPixelsPerDataByte);
  RequirePixelData(h, pixels, value_size, in.remaining());

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(h.width),
                                         static_cast<std::int32_t>(h.height));
  const std::size_t row_size = std::size_t{h.width} * value_size;
  std::vector<std::uint8_t> row(IsRle(h) ? row_size : 0);
  RleRowReader rle(in, value_size);
  for (std::int32_t r = 0; r < bitmap.Height(); ++r) {
    const std::int32_t y = h.top_first ? r : bitmap.Height() - 1 - r;
    TPixel* out = bitmap.Row(y);
    const std::uint8_t* values;
    if (IsRle(h)) {
      rle.Fill(row);
      values = row.data();
    } else {
      values = in.take(row_size).data();
    }
    ConvertValues(layout, values, h.width, map, out);
    if (h.right_to_left) std::reverse(out, out + h.width);
  }

  switch (AlphaFromFooter(data)) {
    case AlphaMeaning::kNone: MakeOpaque(bitmap); break;
    case AlphaMeaning::kPremultiplied: UnpremultiplyAll(bitmap); break;
    case AlphaMeaning::kAsStored: break;
  }
  OpaqueIfAllTransparent(bitmap);
  return bitmap;
}

// TGA has no signature at its start, so this tests whether the header fields are plausible
// together. The size test guards the reads up to d[17], since callers promise only 8 bytes. Map
// depth counts only if the map's length or depth is nonzero, and the alpha bits must be fewer than
// the pixel bits.
int ScoreTga(Bytes d) {
  if (d.size() < 18) return 0;
  if (d[1] >= 2 || !OneOf(d[2], {0, 1, 2, 3, 9, 10, 11})) return 0;
  const bool has_colour_map = (d[5] | d[6] | d[7]) != 0;
  if (has_colour_map && !OneOf(d[7], {16, 24, 32})) return 0;
  const std::uint8_t bits = d[16];
  if (!OneOf(bits, {8, 16, 24, 32}) || (d[17] & 15) >= bits) return 0;
  return 2;
}

}  // namespace qim

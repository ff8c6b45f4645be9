// PSD: only the merged (composite) image at the end of the file is decoded;
// layers, masks and effects are never composited. Big-endian.
//
//   0 "8BPS", 4 version (1), 6 reserved, 12 channels (1..56), 14 height,
//   18 width, 22 depth (1, 8, 16), 24 colour mode (0 bitmap, 1 grey,
//   2 indexed, 3 RGB, 4 CMYK, 8 duotone)
//   then four sections: colour mode data (u32 length; indexed: 256 reds,
//   greens, blues), image resources (u32 length; 1047 = transparent index),
//   layer and mask information (u32 length; a negative layer count marks the
//   first extra channel as merged alpha), and the image data to the end of
//   the file: u16 compression (0 raw, 1 PackBits with a u16 byte count per
//   row), then every row of channel 0, every row of channel 1, and so on.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

enum ColourMode : std::uint16_t {
  kBitmap = 0,
  kGrey = 1,
  kIndexed = 2,
  kRgb = 3,
  kCmyk = 4,
  kDuotone = 8,
};

enum Compression : std::uint16_t { kRaw = 0, kPackBits = 1, kZip = 2, kZipPrediction = 3 };

constexpr std::uint16_t kTransparentIndexResource = 1047;
constexpr std::uint16_t kMaxChannels = 56;
// convert -compress RLE of a white 16000 x 4000 bitmap: 457 pixels a byte of
// image data, near the most PackBits gives 1-bit rows (2 bytes, 1024
// pixels). Eight times that is refused; the sections before the image data
// (colour data, resources, layers) pay for nothing.
constexpr std::uint64_t kPsdPixelsPerDataByte = 4096;

struct Header {
  std::uint32_t channels = 0, width = 0, height = 0, depth = 0;
  ColourMode mode = kRgb;
};

void CheckDepthForMode(std::uint16_t depth, ColourMode mode) {
  const bool ok = mode == kBitmap    ? depth == 1
                  : mode == kIndexed ? depth == 8
                                     : depth == 8 || depth == 16;
  if (!ok) throw RasterError(FailureKind::Unsupported, "psd: unsupported depth");
}

[[nodiscard]] Header ReadHeader(ByteReader& r) {
  const Bytes signature = r.take(4);
  if (std::memcmp(signature.data(), "8BPS", 4) != 0)
    throw RasterError(FailureKind::Corrupt, "psd: bad header");
  const std::uint16_t version = r.u16be();
  if (version == 2) throw RasterError(FailureKind::Unsupported, "psd: psb not supported");
  if (version != 1) throw RasterError(FailureKind::Corrupt, "psd: bad header");
  r.skip(6);
  Header h;
  h.channels = r.u16be();
  h.height = r.u32be();
  h.width = r.u32be();
  const std::uint16_t depth = r.u16be();
  const std::uint16_t mode = r.u16be();
  if (h.channels < 1 || h.channels > kMaxChannels)
    throw RasterError(FailureKind::Corrupt, "psd: bad channel count");
  if (mode != kBitmap && mode != kGrey && mode != kIndexed && mode != kRgb && mode != kCmyk &&
      mode != kDuotone)
    throw RasterError(FailureKind::Unsupported, "psd: unsupported colour mode");
  h.mode = static_cast<ColourMode>(mode);
  CheckDepthForMode(depth, h.mode);
  h.depth = depth;
  return h;
}

std::uint32_t ColourChannels(ColourMode mode) {
  switch (mode) {
    case kRgb:
      return 3;
    case kCmyk:
      return 4;
    default:
      return 1;
  }
}

[[nodiscard]] Bytes ReadSection(ByteReader& r) { return r.take(r.u32be()); }

// ------------------------------------------------------ metadata sections

using Palette = std::array<TPixel, 256>;

[[nodiscard]] Palette ReadPalette(Bytes colour_data) {
  if (colour_data.size() < 768) throw RasterError(FailureKind::Corrupt, "psd: bad palette");
  Palette p;
  for (std::size_t i = 0; i < 256; ++i)
    p[i] = TPixel{colour_data[512 + i], colour_data[256 + i], colour_data[i], 255};
  return p;
}

void SkipPadByte(ByteReader& r, std::uint64_t length) {
  if (length % 2 != 0 && !r.at_end()) r.skip(1);
}

// Resource blocks: signature, u16 id, Pascal name padded to an even length,
// u32 size, data padded to an even length; 12 bytes at the least.
[[nodiscard]] std::optional<std::uint16_t> FindTransparentIndex(Bytes resources) {
  ByteReader r(resources);
  while (r.remaining() >= 12) {
    r.skip(4);
    const std::uint16_t id = r.u16be();
    const std::uint8_t name_length = r.u8();
    r.skip(name_length + (name_length % 2 == 0 ? 1 : 0));
    const std::uint32_t size = r.u32be();
    ByteReader data(r.take(size));
    SkipPadByte(r, size);
    if (id == kTransparentIndexResource && size >= 2) return data.u16be();
  }
  return std::nullopt;
}

bool IsTaggedBlockSignature(Bytes s) {
  return std::memcmp(s.data(), "8BIM", 4) == 0 || std::memcmp(s.data(), "8B64", 4) == 0;
}

bool IsLayerInfoKey(Bytes key) {
  return std::memcmp(key.data(), "Lr16", 4) == 0 || std::memcmp(key.data(), "Lr32", 4) == 0;
}

// The layer count, from the layer info or, when that is empty, from the
// "Lr16"/"Lr32" block where deep documents keep it; 0 when there is none.
[[nodiscard]] std::int16_t LayerCount(Bytes layer_section) {
  ByteReader r(layer_section);
  if (r.remaining() < 4) return 0;
  ByteReader layer_info(r.take(r.u32be()));
  if (layer_info.remaining() >= 2) return static_cast<std::int16_t>(layer_info.u16be());
  if (r.remaining() < 4) return 0;
  r.skip(r.u32be());  // global layer mask
  while (r.remaining() >= 12) {
    const Bytes signature = r.take(4);
    if (!IsTaggedBlockSignature(signature)) break;
    const Bytes key = r.take(4);
    const std::uint32_t length = r.u32be();
    ByteReader data(r.take(length));
    SkipPadByte(r, length);
    if (IsLayerInfoKey(key) && length >= 2) return static_cast<std::int16_t>(data.u16be());
  }
  return 0;
}

// ------------------------------------------------------------ channel rows

std::uint64_t RowBytes(const Header& h) {
  switch (h.depth) {
    case 1:
      return (std::uint64_t{h.width} + 7) / 8;
    case 16:
      return std::uint64_t{h.width} * 2;
    default:
      return h.width;
  }
}

// A PackBits row must fill exactly `out` without reading past its bytes.
void UnpackBitsRow(Bytes packed, std::span<std::uint8_t> out) {
  ByteReader in(packed);
  std::size_t n = 0;
  while (!in.at_end()) {
    const auto header = static_cast<std::int8_t>(in.u8());
    if (header == -128) continue;
    if (header >= 0) {
      const std::size_t count = std::size_t(header) + 1;
      if (count > out.size() - n) throw RasterError(FailureKind::Corrupt, "psd: bad rle row");
      std::memcpy(out.data() + n, in.take(count).data(), count);
      n += count;
    } else {
      const std::size_t count = std::size_t(1 - header);
      if (count > out.size() - n) throw RasterError(FailureKind::Corrupt, "psd: bad rle row");
      std::memset(out.data() + n, in.u8(), count);
      n += count;
    }
  }
  if (n != out.size()) throw RasterError(FailureKind::Corrupt, "psd: bad rle row");
}

// Hands out the rows of the used channels in file order, as 8-bit samples
// (16-bit samples keep their high byte; 1-bit rows stay packed).
class ChannelRows {
 public:
  ChannelRows(ByteReader& r, const Header& h, std::uint16_t compression, std::uint32_t used)
      : packed_bits_(compression == kPackBits),
        depth_(h.depth),
        width_(h.width),
        row_bytes_(RowBytes(h)) {
    const std::uint64_t used_rows = CheckedMul(used, h.height);
    if (!packed_bits_) {
      RequireBytes(CheckedMul(used_rows, row_bytes_), r.remaining());
      raw_ = ByteReader(r.rest());
    } else {
      ReadCountTable(r, h, used_rows);
    }
    packed_row_.resize(packed_bits_ ? static_cast<std::size_t>(row_bytes_) : 0);
    samples_.resize(depth_ == 16 ? width_ : 0);
  }

  Bytes Next() {
    Bytes row;
    if (packed_bits_) {
      UnpackBitsRow(packed_.take(counts_.u16be()), packed_row_);
      row = packed_row_;
    } else {
      row = raw_.take(row_bytes_);
    }
    if (depth_ != 16) return row;
    for (std::size_t x = 0; x < width_; ++x) samples_[x] = row[2 * x];
    return samples_;
  }

 private:
  // The table holds a count for every row of every channel; the rows of the
  // used channels come first, and their counts must fit the data.
  void ReadCountTable(ByteReader& r, const Header& h, std::uint64_t used_rows) {
    const std::uint64_t table_bytes = CheckedMul(CheckedMul(h.channels, h.height), 2);
    const Bytes table = r.take(table_bytes);
    const std::uint64_t available = r.remaining();
    // A PackBits run covers at most 128 bytes and costs at least 2.
    const std::uint64_t min_row = 2 * ((row_bytes_ + 127) / 128);
    RequireBytes(CheckedMul(used_rows, min_row), available);
    ByteReader counts(table);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < used_rows; ++i) total += counts.u16be();
    RequireBytes(total, available);
    counts_ = ByteReader(table.first(static_cast<std::size_t>(used_rows * 2)));
    packed_ = ByteReader(r.rest().first(static_cast<std::size_t>(total)));
  }

  bool packed_bits_;
  std::uint32_t depth_;
  std::size_t width_;
  std::uint64_t row_bytes_;
  ByteReader raw_{Bytes{}};
  ByteReader counts_{Bytes{}};
  ByteReader packed_{Bytes{}};
  std::vector<std::uint8_t> packed_row_;
  std::vector<std::uint8_t> samples_;
};

// ------------------------------------------------------------ pixel rules

// What one channel contributes to the pixel. The first channel of each mode
// writes the whole pixel, so every pixel is written.
enum class Role { kGrey, kRed, kGreen, kBlue, kBlack, kIndex, kBits, kAlpha };

std::vector<Role> RolesFor(ColourMode mode, bool alpha) {
  std::vector<Role> roles;
  switch (mode) {
    case kBitmap:
      roles = {Role::kBits};
      break;
    case kIndexed:
      roles = {Role::kIndex};
      break;
    case kRgb:
      roles = {Role::kRed, Role::kGreen, Role::kBlue};
      break;
    case kCmyk:  // C, M and Y wait in R, G and B until K arrives
      roles = {Role::kRed, Role::kGreen, Role::kBlue, Role::kBlack};
      break;
    default:
      roles = {Role::kGrey};
  }
  if (alpha) roles.push_back(Role::kAlpha);
  return roles;
}

// CMYK is stored inverted (255 = no ink).
std::uint8_t ApplyBlack(std::uint8_t v, std::uint8_t k) {
  return static_cast<std::uint8_t>((v * k + 127) / 255);
}

struct IndexedColours {
  Palette palette;
  std::optional<std::uint16_t> transparent;
};

void StoreRow(Role role, Bytes s, TPixel* row, std::size_t width, const IndexedColours& ic) {
  switch (role) {
    case Role::kGrey:
      for (std::size_t x = 0; x < width; ++x) row[x] = TPixel{s[x], s[x], s[x], 255};
      break;
    case Role::kRed:
      for (std::size_t x = 0; x < width; ++x) row[x] = TPixel{0, 0, s[x], 255};
      break;
    case Role::kGreen:
      for (std::size_t x = 0; x < width; ++x) row[x].G = s[x];
      break;
    case Role::kBlue:
      for (std::size_t x = 0; x < width; ++x) row[x].B = s[x];
      break;
    case Role::kBlack:
      for (std::size_t x = 0; x < width; ++x) {
        TPixel& p = row[x];
        p = TPixel{ApplyBlack(p.B, s[x]), ApplyBlack(p.G, s[x]), ApplyBlack(p.R, s[x]), 255};
      }
      break;
    case Role::kIndex:
      for (std::size_t x = 0; x < width; ++x) {
        row[x] = ic.palette[s[x]];
        if (ic.transparent == s[x]) row[x].A = 0;
      }
      break;
    case Role::kBits:
      for (std::size_t x = 0; x < width; ++x) {
        const bool black = (s[x / 8] >> (7 - x % 8)) & 1;
        row[x] = black ? TPixel{0, 0, 0, 255} : TPixel{255, 255, 255, 255};
      }
      break;
    case Role::kAlpha:
      for (std::size_t x = 0; x < width; ++x) row[x].A = s[x];
      break;
  }
}

// A colour blended over white never lies below 255 - A; straight colours
// usually do somewhere, and then are taken as stored.
bool LooksMattedOverWhite(const TBitmap& b) {
  for (const TPixel& p : b.Pixels()) {
    if (p.A == 0 || p.A == 255) continue;
    const int floor = 255 - p.A;
    if (p.R < floor || p.G < floor || p.B < floor) return false;
  }
  return true;
}

std::uint8_t Unmatte(std::uint8_t s, std::uint8_t a) {
  const int c = ((s + a - 255) * 255 + a / 2) / a;
  return static_cast<std::uint8_t>(std::clamp(c, 0, 255));
}

void RemoveWhiteMatte(TBitmap& b) {
  for (TPixel& p : b.Pixels()) {
    if (p.A == 0 || p.A == 255) continue;
    p = TPixel{Unmatte(p.B, p.A), Unmatte(p.G, p.A), Unmatte(p.R, p.A), p.A};
  }
}

}  // namespace

TBitmap DecodePsd(Bytes data, const Limits& limits) {
  ByteReader r(data);
  const Header h = ReadHeader(r);
  const Bytes colour_data = ReadSection(r);
  const Bytes resources = ReadSection(r);
  const Bytes layer_section = ReadSection(r);

  const std::uint32_t colour_channels = ColourChannels(h.mode);
  if (h.channels < colour_channels)
    throw RasterError(FailureKind::Corrupt, "psd: too few channels");
  IndexedColours indexed{};
  if (h.mode == kIndexed) {
    indexed.palette = ReadPalette(colour_data);
    indexed.transparent = FindTransparentIndex(resources);
  }
  const bool alpha = h.mode != kIndexed && h.mode != kBitmap && h.channels > colour_channels &&
                     LayerCount(layer_section) < 0;

  const std::uint64_t image_data_bytes = r.remaining();
  const std::uint16_t compression = r.u16be();
  if (compression == kZip || compression == kZipPrediction)
    throw RasterError(FailureKind::Unsupported, "psd: zip not supported");
  if (compression != kRaw && compression != kPackBits)
    throw RasterError(FailureKind::Corrupt, "psd: bad compression");

  const std::vector<Role> roles = RolesFor(h.mode, alpha);
  const auto used = static_cast<std::uint32_t>(roles.size());
  RequirePaidForByData(CheckedPixelCount(h.width, h.height, limits), image_data_bytes,
                       kPsdPixelsPerDataByte);
  ChannelRows rows(r, h, compression, used);
  TBitmap b = TBitmap::ForOverwrite(static_cast<std::int32_t>(h.width),
                                    static_cast<std::int32_t>(h.height));
  for (const Role role : roles)
    for (std::int32_t y = 0; y < b.Height(); ++y)
      StoreRow(role, rows.Next(), b.Row(y), h.width, indexed);
  if (alpha && LooksMattedOverWhite(b)) RemoveWhiteMatte(b);
  return b;
}

int ScorePsd(Bytes d) {
  return (StartsWith(d, {0x38, 0x42, 0x50, 0x53}) && d[4] == 0 && d[5] == 1) ? 2 : 0;
}

}  // namespace qim

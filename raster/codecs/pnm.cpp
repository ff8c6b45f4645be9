// PBM, PGM and PPM (netpbm).
//
//   "P1".."P6", white space, width, height and (not P1/P4) maxval 1..65535 as
//   decimal text; white space is space, TAB, CR, LF, VT, FF, and '#' starts a
//   comment that runs to the end of its line.
//   Plain P1/P2/P3: samples as decimal text (P1 digits need no separators).
//   Raw P4/P5/P6: exactly one white-space byte after the last number, then rows:
//   P4 one bit per pixel, MSB first, 1 = black, each row padded to a byte;
//   P5/P6 one (maxval < 256) or two (u16be) bytes per sample, grey or R G B.
//   Only the first image of the file is read.
#include <cstdint>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

enum class PnmKind { kBitmap, kGrey, kColour };

struct PnmHeader {
  PnmKind kind = PnmKind::kBitmap;
  bool plain = false;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t maxval = 1;
};

// Anything above this is not a valid size or sample, so counting stops there
// rather than overflowing.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 32;

// A raw PBM holds 8 pixels a byte (pbmmake writes a white 16384 x 16384 one
// in 8.0), and no variant holds more. Eight times that is refused; comments
// in the header pay for nothing.
constexpr std::uint64_t kPnmPixelsPerDataByte = 8 * 8;

bool IsSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool AtByte(const ByteReader& in, bool (*test)(std::uint8_t)) {
  return !in.at_end() && test(in.rest()[0]);
}

void SkipComment(ByteReader& in) {
  while (!in.at_end()) {
    const std::uint8_t c = in.u8();
    if (c == '\n' || c == '\r') return;
  }
}

void SkipSpaceAndComments(ByteReader& in) {
  while (!in.at_end()) {
    const std::uint8_t c = in.rest()[0];
    if (c == '#') {
      SkipComment(in);
    } else if (IsSpace(c)) {
      in.skip(1);
    } else {
      return;
    }
  }
}

// A run of digits after any white space and comments; saturates at
// kNumberCeiling. Data that ends first is truncated; any other byte is bad.
[[nodiscard]] std::uint64_t ReadNumber(ByteReader& in, const char* bad_reason) {
  SkipSpaceAndComments(in);
  if (in.at_end()) throw RasterError(FailureKind::Truncated, "truncated");
  if (!AtByte(in, IsDigit)) throw RasterError(FailureKind::Corrupt, bad_reason);
  std::uint64_t v = 0;
  while (AtByte(in, IsDigit)) {
    v = v * 10 + (in.u8() - '0');
    if (v > kNumberCeiling) v = kNumberCeiling;
  }
  return v;
}

[[nodiscard]] PnmHeader ReadMagic(ByteReader& in) {
  if (in.remaining() < 2 || in.u8() != 'P')
    throw RasterError(FailureKind::Corrupt, "pnm: bad magic");
  const std::uint8_t m = in.u8();
  if (m == '7' || m == 'F' || m == 'f')
    throw RasterError(FailureKind::Unsupported, "pnm: unsupported");
  if (m < '1' || m > '6') throw RasterError(FailureKind::Corrupt, "pnm: bad magic");
  const int n = m - '0';
  PnmHeader h;
  h.plain = n <= 3;
  h.kind = (n == 1 || n == 4) ? PnmKind::kBitmap : (n == 2 || n == 5) ? PnmKind::kGrey : PnmKind::kColour;
  if (!in.at_end() && !IsSpace(in.rest()[0]) && in.rest()[0] != '#')
    throw RasterError(FailureKind::Corrupt, "pnm: bad magic");
  return h;
}

[[nodiscard]] PnmHeader ReadHeader(ByteReader& in) {
  PnmHeader h = ReadMagic(in);
  h.width = ReadNumber(in, "pnm: bad header");
  h.height = ReadNumber(in, "pnm: bad header");
  if (h.kind != PnmKind::kBitmap) {
    const std::uint64_t maxval = ReadNumber(in, "pnm: bad header");
    if (maxval < 1 || maxval > 65535) throw RasterError(FailureKind::Corrupt, "pnm: bad maxval");
    h.maxval = static_cast<std::uint32_t>(maxval);
  }
  if (!h.plain) {
    // A comment straight after the last number ends with its line end, which
    // then serves as the one separating byte.
    if (in.at_end()) throw RasterError(FailureKind::Truncated, "truncated");
    const std::uint8_t c = in.u8();
    if (c == '#') {
      SkipComment(in);
    } else if (!IsSpace(c)) {
      throw RasterError(FailureKind::Corrupt, "pnm: bad header");
    }
  }
  return h;
}

unsigned SamplesPerPixel(PnmKind kind) { return kind == PnmKind::kColour ? 3 : 1; }
unsigned RawSampleBytes(std::uint32_t maxval) { return maxval < 256 ? 1 : 2; }

// The smallest raster the header allows, so a short file fails before any
// allocation: a plain sample needs at least one byte.
std::uint64_t MinimumRasterBytes(const PnmHeader& h) {
  if (h.plain) return CheckedMul(CheckedMul(h.width, h.height), SamplesPerPixel(h.kind));
  if (h.kind == PnmKind::kBitmap) return CheckedMul((h.width + 7) / 8, h.height);
  return CheckedMul(CheckedMul(CheckedMul(h.width, h.height), SamplesPerPixel(h.kind)),
                    RawSampleBytes(h.maxval));
}

// Indexed by a sample already clamped to maxval.
std::vector<std::uint8_t> ScaleTable(std::uint32_t maxval) {
  std::vector<std::uint8_t> table(std::size_t{maxval} + 1);
  for (std::uint32_t v = 0; v <= maxval; ++v) table[v] = ScaleSample(v, maxval);
  return table;
}

std::uint8_t Scaled(const std::vector<std::uint8_t>& scale, std::uint64_t v) {
  return scale[v < scale.size() ? v : scale.size() - 1];
}

TPixel Grey(std::uint8_t v) { return TPixel{v, v, v, 255}; }
TPixel Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return TPixel{b, g, r, 255}; }

constexpr TPixel kBlack = kOpaqueBlack;
constexpr TPixel kWhite{255, 255, 255, 255};

bool IsBitDigit(std::uint8_t c) { return c == '0' || c == '1'; }

void FillPlainBitmap(ByteReader& in, TBitmap& bitmap) {
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    TPixel* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      SkipSpaceAndComments(in);
      if (in.at_end()) throw RasterError(FailureKind::Truncated, "truncated");
      if (!AtByte(in, IsBitDigit)) throw RasterError(FailureKind::Corrupt, "pnm: bad sample");
      row[x] = in.u8() == '1' ? kBlack : kWhite;
    }
  }
}

std::uint8_t ReadPlainSample(ByteReader& in, const std::vector<std::uint8_t>& scale) {
  return Scaled(scale, ReadNumber(in, "pnm: bad sample"));
}

void FillPlainSamples(ByteReader& in, PnmKind kind, const std::vector<std::uint8_t>& scale,
                      TBitmap& bitmap) {
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    TPixel* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      if (kind == PnmKind::kGrey) {
        row[x] = Grey(ReadPlainSample(in, scale));
      } else {
        const std::uint8_t r = ReadPlainSample(in, scale);
        const std::uint8_t g = ReadPlainSample(in, scale);
        const std::uint8_t b = ReadPlainSample(in, scale);
        row[x] = Rgb(r, g, b);
      }
    }
  }
}

void FillRawBitmap(ByteReader& in, TBitmap& bitmap) {
  const std::uint64_t row_bytes = (std::uint64_t(bitmap.Width()) + 7) / 8;
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    const auto bits = in.take(row_bytes);
    TPixel* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < bitmap.Width(); ++x)
      row[x] = (bits[static_cast<std::size_t>(x >> 3)] >> (7 - (x & 7))) & 1 ? kBlack : kWhite;
  }
}

void FillRawSamples(ByteReader& in, PnmKind kind, std::uint32_t maxval,
                    const std::vector<std::uint8_t>& scale, TBitmap& bitmap) {
  const unsigned spp = SamplesPerPixel(kind);
  const unsigned sample_bytes = RawSampleBytes(maxval);
  const std::uint64_t row_bytes = std::uint64_t(bitmap.Width()) * spp * sample_bytes;
  std::uint8_t s[3];
  for (std::int32_t y = 0; y < bitmap.Height(); ++y) {
    const auto bytes = in.take(row_bytes);
    TPixel* row = bitmap.Row(y);
    std::size_t i = 0;
    for (std::int32_t x = 0; x < bitmap.Width(); ++x) {
      for (unsigned c = 0; c < spp; ++c, i += sample_bytes) {
        const std::uint32_t v =
            sample_bytes == 1 ? bytes[i] : (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
        s[c] = Scaled(scale, v);
      }
      row[x] = kind == PnmKind::kGrey ? Grey(s[0]) : Rgb(s[0], s[1], s[2]);
    }
  }
}

}  // namespace

TBitmap DecodePnm(Bytes data, const Limits& limits) {
  ByteReader in(data);
  const PnmHeader h = ReadHeader(in);
  RequirePaidForByData(CheckedPixelCount(h.width, h.height, limits), in.remaining(),
                       kPnmPixelsPerDataByte);
  RequireBytes(MinimumRasterBytes(h), in.remaining());
  const std::vector<std::uint8_t> scale =
      h.kind == PnmKind::kBitmap ? std::vector<std::uint8_t>{} : ScaleTable(h.maxval);

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(h.width),
                                         static_cast<std::int32_t>(h.height));
  if (h.kind == PnmKind::kBitmap) {
    h.plain ? FillPlainBitmap(in, bitmap) : FillRawBitmap(in, bitmap);
  } else {
    h.plain ? FillPlainSamples(in, h.kind, scale, bitmap)
            : FillRawSamples(in, h.kind, h.maxval, scale, bitmap);
  }
  return bitmap;
}

int ScorePnm(Bytes d) {
  return (d[0] == 0x50 && d[1] >= '1' && d[1] <= '6' && d[2] == 0x0A) ? 1 : 0;
}

}  // namespace qim

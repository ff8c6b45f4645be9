#include "raster/draw.h"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qim {

TPixel BlendPixel(TPixel d, TPixel s) {
  if (s.A == 0) return d;
  if (s.A == 255 || d.A == 0) return s;
  if (d.A == 255) {
    const unsigned w = s.A >= 128 ? s.A + 1u : s.A;
    auto mix = [w](unsigned sc, unsigned dc) {
      return static_cast<std::uint8_t>((sc * (w + 1) + dc * (256 - w)) >> 8);
    };
    return {mix(s.B, d.B), mix(s.G, d.G), mix(s.R, d.R), 255};
  }
  const unsigned da = d.A, sa = s.A;
  const unsigned a1 = 65025 - (255 - da) * (255 - sa);
  const unsigned dw = da * (255 - sa), sw = 255 * sa;
  auto mix = [=](unsigned sc, unsigned dc) {
    return static_cast<std::uint8_t>((dc * dw + sc * sw + a1 / 2) / a1);
  };
  return {mix(s.B, d.B), mix(s.G, d.G), mix(s.R, d.R),
          static_cast<std::uint8_t>((a1 + a1 / 128) / 256)};
}

namespace {

bool AllTransparent(const TBitmap& source) {
  const auto px = source.Pixels();
  return std::all_of(px.begin(), px.end(), [](TPixel p) { return p.A == 0; });
}

// Rather than copying the source and rewriting its pixels (all-transparent
// sources made opaque, key-coloured pixels cleared), both rewrites are
// applied to each pixel on its way into the blend; false for a pixel that is
// not drawn at all.
inline bool Rewrite(TPixel& p, TPixel key, bool all_transparent) {
  if (all_transparent) p.A = 255;
  return !(p == key || (p.A == 0 && key.A == 0));
}

constexpr TPixel kWhite{255, 255, 255, 255};
constexpr TPixel kOpaque{0, 0, 0, 255};

// BlendPixel over an opaque pixel without its branches: with w the weight
// the blend gives alpha a (a + 1 from 128 up), (s (w + 1) + d (256 - w)) >> 8
// is d itself at a = 0 and s at a = 255, so one expression covers every
// alpha, and a row of a photo, opaque throughout, is drawn over in a loop
// that vectorises. Over such a row a transparent pixel leaves its pixel as
// it is, so only the key itself needs testing.
inline std::uint8_t OverOpaque(std::uint32_t s, std::uint32_t d, std::uint32_t w) {
  return static_cast<std::uint8_t>((s * (w + 1) + d * (256 - w)) >> 8);
}

void DrawOverOpaquePixels(const TPixel* source, TPixel* dest, std::size_t count, TPixel key,
                          bool all_transparent) {
  const auto key_bits = std::bit_cast<std::uint32_t>(key);
  const std::uint32_t forced_alpha = all_transparent ? 255u : 0u;
  for (std::size_t i = 0; i < count; ++i) {
    TPixel p = source[i];
    p.A = static_cast<std::uint8_t>(p.A | forced_alpha);
    const TPixel d = dest[i];
    const bool drawn = std::bit_cast<std::uint32_t>(p) != key_bits;
    const std::uint32_t w = p.A + (p.A >= 128 ? 1u : 0u);
    const TPixel out{OverOpaque(p.B, d.B, w), OverOpaque(p.G, d.G, w), OverOpaque(p.R, d.R, w),
                     255};
    dest[i] = drawn ? out : d;
  }
}

#ifdef __SSE2__
// Four pixels at a time, each channel in 16 bits: s (w + 1) + d (256 - w)
// is at most 255 (w + 1) + 255 (256 - w) = 65535, so no sum overflows.
void DrawOverOpaqueRow(const TPixel* source, TPixel* dest, std::size_t count, TPixel key,
                       bool all_transparent) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(kOpaque)));
  const __m128i forced = all_transparent ? alpha : zero;
  const __m128i keys = _mm_set1_epi32(static_cast<int>(std::bit_cast<std::uint32_t>(key)));
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i full = _mm_set1_epi16(256);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i p =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)), forced);
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dest + i));
    const __m128i kept = _mm_cmpeq_epi32(p, keys);
    const __m128i a = _mm_srli_epi32(p, 24);
    const __m128i w = _mm_add_epi32(a, _mm_srli_epi32(a, 7));
    const __m128i w2 = _mm_or_si128(w, _mm_slli_epi32(w, 16));
    auto blend = [&](__m128i s16, __m128i d16, __m128i w16) {
      const __m128i up = _mm_mullo_epi16(s16, _mm_add_epi16(w16, ones));
      const __m128i down = _mm_mullo_epi16(d16, _mm_sub_epi16(full, w16));
      return _mm_srli_epi16(_mm_add_epi16(up, down), 8);
    };
    const __m128i low = blend(_mm_unpacklo_epi8(p, zero), _mm_unpacklo_epi8(d, zero),
                              _mm_unpacklo_epi32(w2, w2));
    const __m128i high = blend(_mm_unpackhi_epi8(p, zero), _mm_unpackhi_epi8(d, zero),
                               _mm_unpackhi_epi32(w2, w2));
    const __m128i out = _mm_or_si128(_mm_packus_epi16(low, high), alpha);
    const __m128i result = _mm_or_si128(_mm_and_si128(kept, d), _mm_andnot_si128(kept, out));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), result);
  }
  DrawOverOpaquePixels(source + i, dest + i, count - i, key, all_transparent);
}
#else
void DrawOverOpaqueRow(const TPixel* source, TPixel* dest, std::size_t count, TPixel key,
                       bool all_transparent) {
  DrawOverOpaquePixels(source, dest, count, key, all_transparent);
}
#endif

bool AllOpaque(const TPixel* row, std::size_t count) {
  std::uint8_t alpha = 255;
  for (std::size_t i = 0; i < count; ++i) alpha &= row[i].A;
  return alpha == 255;
}

}  // namespace

PreparedSource::PreparedSource(const TBitmap& source)
    : source_(source), key_{}, all_transparent_(false) {
  if (source.Empty()) return;
  all_transparent_ = AllTransparent(source);
  key_ = source.At(0, source.Height() - 1);
  if (all_transparent_) key_.A = 255;
}

void PreparedSource::DrawOverRows(TPixel* rows, std::int32_t width, std::int32_t first_row,
                                  std::int32_t count, std::int32_t x, std::int32_t y) const {
  if (source_.Empty() || width <= 0 || count <= 0) return;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + source_.Width(), width);
  const std::int64_t y0 = std::max<std::int64_t>({std::int64_t{y}, first_row, 0});
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + source_.Height(),
                                                 std::int64_t{first_row} + count);
  for (std::int64_t dy = y0; dy < y1; ++dy) {
    const TPixel* s = source_.Row(static_cast<std::int32_t>(dy - y));
    TPixel* d = rows + static_cast<std::size_t>(dy - first_row) * static_cast<std::size_t>(width);
    if (x0 >= x1) continue;
    const std::size_t span = static_cast<std::size_t>(x1 - x0);
    if (AllOpaque(d + x0, span)) {
      DrawOverOpaqueRow(s + (x0 - x), d + x0, span, key_, all_transparent_);
      continue;
    }
    for (std::int64_t dx = x0; dx < x1; ++dx) {
      TPixel p = s[dx - x];
      if (Rewrite(p, key_, all_transparent_)) d[dx] = BlendPixel(d[dx], p);
    }
  }
}

void DrawOver(TBitmap& destination, std::int32_t x, std::int32_t y, const TBitmap& source) {
  if (source.Empty() || destination.Empty()) return;
  PreparedSource(source).DrawOverRows(destination.Row(0), destination.Width(), 0,
                                      destination.Height(), x, y);
}

namespace {

// BlendPixel over opaque white without its branches: with w the weight the
// blend gives alpha a (a + 1 from 128 up), (c (w + 1) + 255 (256 - w)) >> 8
// is white at a = 0 and c itself at a = 255, so one expression covers every
// alpha and the loop vectorises.
inline std::uint8_t OverWhite(std::uint32_t c, std::uint32_t w) {
  return static_cast<std::uint8_t>((c * (w + 1) + 255 * (256 - w)) >> 8);
}

template <bool kKeyed>
void FlattenPixelsOverWhite(TPixel* pixels, std::size_t count, TPixel key) {
  for (std::size_t i = 0; i < count; ++i) {
    const TPixel p = pixels[i];
    const std::uint32_t w = p.A + (p.A >= 128 ? 1u : 0u);
    TPixel out{OverWhite(p.B, w), OverWhite(p.G, w), OverWhite(p.R, w), 255};
    if (kKeyed && p == key) out = kWhite;
    pixels[i] = out;
  }
}

#ifdef __SSE2__
// An opaque pixel that is not the key comes out as it is, and in a photo
// nearly every pixel is one: blocks of eight such pixels are passed over
// after two compares, and only the others are blended.
template <bool kKeyed>
void FlattenOverWhiteRows(TPixel* pixels, std::size_t count, TPixel key) {
  constexpr std::size_t kBlock = 8;
  std::uint32_t key_bits = 0;
  std::memcpy(&key_bits, &key, sizeof key_bits);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i keys = _mm_set1_epi32(static_cast<int>(key_bits));
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i + 4));
    const __m128i alpha = _mm_and_si128(_mm_and_si128(a, b), opaque);
    bool plain = _mm_movemask_epi8(_mm_cmpeq_epi32(alpha, opaque)) == 0xFFFF;
    if (kKeyed)
      plain = plain && _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi32(a, keys),
                                                      _mm_cmpeq_epi32(b, keys))) == 0;
    if (!plain) FlattenPixelsOverWhite<kKeyed>(pixels + i, kBlock, key);
  }
  FlattenPixelsOverWhite<kKeyed>(pixels + i, count - i, key);
}
#else
template <bool kKeyed>
void FlattenOverWhiteRows(TPixel* pixels, std::size_t count, TPixel key) {
  FlattenPixelsOverWhite<kKeyed>(pixels, count, key);
}
#endif

}  // namespace

void FlattenRowsOverWhite(TPixel* pixels, std::size_t count, TPixel key) {
  if (key.A == 0) {
    FlattenOverWhiteRows<false>(pixels, count, key);
  } else {
    FlattenOverWhiteRows<true>(pixels, count, key);
  }
}

void FlattenOverWhite(TBitmap& image) {
  if (image.Empty()) return;
  const TPixel bottom_left = image.At(0, image.Height() - 1);
  if (!AllTransparent(image)) {
    FlattenRowsOverWhite(image.Pixels().data(), image.PixelCount(), bottom_left);
    return;
  }
  // Drawn as if opaque, except where its colour is the key's. A loaded image
  // holds (0, 0, 0, 0) in every such pixel and so comes out all white.
  const TPixel key{bottom_left.B, bottom_left.G, bottom_left.R, 255};
  for (TPixel& p : image.Pixels()) {
    p.A = 255;
    if (p == key) p = kWhite;
  }
}

}  // namespace qim

#include "raster/draw.h"

#include <algorithm>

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

void DrawOver(TBitmap& destination, std::int32_t x, std::int32_t y, const TBitmap& source) {
  if (source.Empty() || destination.Empty()) return;

  // Rather than copying the source and rewriting its pixels, the two
  // rewrites are applied to each pixel on its way into the blend.
  const auto src = source.Pixels();
  const bool all_transparent =
      std::all_of(src.begin(), src.end(), [](TPixel p) { return p.A == 0; });
  TPixel key = source.At(0, source.Height() - 1);
  if (all_transparent) key.A = 255;

  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + source.Width(), destination.Width());
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{y} + source.Height(), destination.Height());
  for (std::int64_t dy = y0; dy < y1; ++dy) {
    const TPixel* s = source.Row(static_cast<std::int32_t>(dy - y));
    TPixel* d = destination.Row(static_cast<std::int32_t>(dy));
    for (std::int64_t dx = x0; dx < x1; ++dx) {
      TPixel p = s[dx - x];
      if (all_transparent) p.A = 255;
      if (p == key || (p.A == 0 && key.A == 0)) continue;  // the key colour is never drawn
      d[dx] = BlendPixel(d[dx], p);
    }
  }
}

}  // namespace qim

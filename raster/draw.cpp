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

namespace {

// Rather than copying the source and rewriting its pixels (all-transparent
// sources made opaque, key-coloured pixels cleared), both rewrites are
// applied to each pixel on its way into the blend.
class SourceRewrite {
 public:
  explicit SourceRewrite(const TBitmap& source) {
    const auto px = source.Pixels();
    all_transparent_ = std::all_of(px.begin(), px.end(), [](TPixel p) { return p.A == 0; });
    key_ = source.At(0, source.Height() - 1);
    if (all_transparent_) key_.A = 255;
  }

  // False for a pixel that is not drawn at all.
  bool Apply(TPixel& p) const {
    if (all_transparent_) p.A = 255;
    return !(p == key_ || (p.A == 0 && key_.A == 0));
  }

 private:
  TPixel key_;
  bool all_transparent_;
};

}  // namespace

void DrawOver(TBitmap& destination, std::int32_t x, std::int32_t y, const TBitmap& source) {
  if (source.Empty() || destination.Empty()) return;
  const SourceRewrite rewrite(source);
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
      if (rewrite.Apply(p)) d[dx] = BlendPixel(d[dx], p);
    }
  }
}

void FlattenOverWhite(TBitmap& image) {
  if (image.Empty()) return;
  const SourceRewrite rewrite(image);
  constexpr TPixel kWhite{255, 255, 255, 255};
  for (TPixel& p : image.Pixels()) p = rewrite.Apply(p) ? BlendPixel(kWhite, p) : kWhite;
}

}  // namespace qim

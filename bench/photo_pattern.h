// Deterministic photo-like content for the benchmark inputs: smooth colour
// waves with mild per-channel noise, so that PNG and JPEG sizes and decode
// costs resemble real photos instead of flat colour that compresses to
// nothing. Rows come one at a time so that 150 MP inputs never need a whole
// raster in memory.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace bench {

enum class AlphaShape {
  kLogo,    // opaque in the middle, fully transparent corners
  kOpaque,  // a plain photo
  kPhoto,   // mostly opaque, soft translucent vignette with noise
};

class PhotoPattern {
 public:
  PhotoPattern(int width, int height, AlphaShape alpha)
      : width_(width), height_(height), alpha_(alpha), columns_(static_cast<std::size_t>(width)) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      // Each wave is sin(a*u + b*v + c); its u part is split off here so that
      // a row costs a few multiplications per pixel, not three sines.
      columns_[static_cast<std::size_t>(x)] = {std::sin(6.1 * u), std::cos(6.1 * u),
                                               std::sin(-1.9 * u), std::cos(-1.9 * u),
                                               std::sin(3.3 * u), std::cos(3.3 * u)};
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // Fills width() pixels of R,G,B,A at row y; rows must come top to bottom.
  void Row(int y, std::uint8_t* rgba) {
    const double v = static_cast<double>(y) / height_;
    const double sr = std::sin(2.3 * v), cr = std::cos(2.3 * v);
    const double sg = std::sin(4.7 * v + 1.0), cg = std::cos(4.7 * v + 1.0);
    const double sb = std::sin(3.3 * v), cb = std::cos(3.3 * v);
    const double cx = width_ / 2.0, cy = height_ / 2.0, rmax = std::sqrt(cx * cx + cy * cy);
    for (int x = 0; x < width_; ++x) {
      const Column& c = columns_[static_cast<std::size_t>(x)];
      std::uint8_t* p = rgba + static_cast<std::size_t>(x) * 4;
      p[0] = Clamp(128 + 100 * (c.sin_r * cr + c.cos_r * sr) + Noise());
      p[1] = Clamp(128 + 90 * (c.sin_g * cg + c.cos_g * sg) + Noise());
      // cos(3.3 (u + v)) = cos u' cos v' - sin u' sin v'
      p[2] = Clamp(120 + 80 * (c.cos_b * cb - c.sin_b * sb) + Noise());
      const double r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rmax;
      p[3] = Alpha(r);
    }
  }

 private:
  struct Column {
    double sin_r, cos_r, sin_g, cos_g, sin_b, cos_b;
  };

  static std::uint8_t Clamp(double c) {
    return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
  }

  int Noise() {
    seed_ = seed_ * 1664525u + 1013904223u;
    return static_cast<int>(seed_ >> 28) - 8;
  }

  std::uint8_t Alpha(double r) {
    switch (alpha_) {
      case AlphaShape::kLogo:
        return Clamp(255 * (1.4 - 1.6 * r));
      case AlphaShape::kOpaque:
        return 255;
      case AlphaShape::kPhoto:
        // About four fifths of the pixels lie inside r < 0.7 and stay opaque;
        // the rest fade to a quarter at the corners, unevenly like a real cut-out.
        if (r < 0.7) return 255;
        return Clamp(255 - 191 * (r - 0.7) / 0.3 + Noise() / 2);
    }
    return 255;
  }

  int width_, height_;
  AlphaShape alpha_;
  std::vector<Column> columns_;
  std::uint32_t seed_ = 12345;
};

}  // namespace bench

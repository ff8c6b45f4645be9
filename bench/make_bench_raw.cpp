// Writes a deterministic photo-like RGBA raster (8 bits, R,G,B,A order) for
// the benchmarks: smooth gradients with mild noise, so that PNG and JPEG
// sizes resemble real photos, and an alpha ramp from opaque in the middle to
// transparent corners. Usage: make_bench_raw WIDTH HEIGHT OUT.rgba [opaque]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.rgba [opaque]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  const bool opaque = argc > 4 && std::strcmp(argv[4], "opaque") == 0;
  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out || w <= 0 || h <= 0) return 1;
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 28) - 8;
  };
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  const double cx = w / 2.0, cy = h / 2.0, rmax = std::sqrt(cx * cx + cy * cy);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      auto clamp = [](double c) { return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c); };
      std::uint8_t* p = &row[static_cast<std::size_t>(x) * 4];
      p[0] = clamp(128 + 100 * std::sin(6.1 * u + 2.3 * v) + noise());
      p[1] = clamp(128 + 90 * std::sin(4.7 * v - 1.9 * u + 1.0) + noise());
      p[2] = clamp(120 + 80 * std::cos(3.3 * (u + v)) + noise());
      const double r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rmax;
      p[3] = opaque ? 255 : clamp(255 * (1.4 - 1.6 * r));
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

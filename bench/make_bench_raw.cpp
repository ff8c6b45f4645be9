// Writes a deterministic photo-like RGBA raster (8 bits, R,G,B,A order) for
// the benchmarks (see photo_pattern.h). Without a shape the alpha ramps from
// opaque in the middle to transparent corners, as a logo's would; "opaque"
// gives a plain photo and "photo" a mostly opaque cut-out with a soft,
// uneven edge. Usage: make_bench_raw WIDTH HEIGHT OUT.rgba [opaque|photo]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "photo_pattern.h"

namespace {

bench::AlphaShape ShapeNamed(const char* name) {
  if (std::strcmp(name, "opaque") == 0) return bench::AlphaShape::kOpaque;
  if (std::strcmp(name, "photo") == 0) return bench::AlphaShape::kPhoto;
  return bench::AlphaShape::kLogo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.rgba [opaque|photo]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out || w <= 0 || h <= 0) return 1;
  bench::PhotoPattern pattern(w, h, argc > 4 ? ShapeNamed(argv[4]) : bench::AlphaShape::kLogo);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    pattern.Row(y, row.data());
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

// Times the load step alone (reading the file and decoding it to a bitmap),
// without the JPEG encoding a command adds after it. Warms up once, then
// loads the file RUNS times and prints the fastest run and its Mpixel/s.
// Usage: load_image FILE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  try {
    const qim::TBitmap first = qim::LoadImageFile(argv[1]);
    const double pixels = double(first.Width()) * first.Height();
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const qim::TBitmap b = qim::LoadImageFile(argv[1]);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (b.Width() != first.Width() || b.Height() != first.Height()) return 1;
      best = std::min(best, took.count());
    }
    std::printf("%d x %d: %.3f s, %.1f Mpixel/s\n", first.Width(), first.Height(), best,
                pixels / best / 1e6);
  } catch (const qim::RasterError& e) {
    std::fprintf(stderr, "load failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

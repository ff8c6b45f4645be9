// Times PNG's row unfiltering alone, for each filter type and each
// implementation this processor runs, on a photo-like image filtered here
// with one type throughout. Each run unfilters every row in decoding order
// and is checked against the image; the fastest of RUNS is printed, and
// where the processor has AVX, the fastest of as many runs that start with
// the registers' upper halves left in use, as AVX code without vzeroupper
// (an inflater's) leaves them for a decoder's rows.
// Usage: unfilter_rows [WIDTH HEIGHT BYTES_PER_PIXEL RUNS], by default
// 4096 4096 4 5 (an RGBA image, 64 MiB of rows).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/codecs/png_unfilter.h"

namespace {

using Rows = std::vector<std::uint8_t>;

// Smooth gradients with a little noise, as in make_bench_raw.
Rows PhotoLike(std::size_t width, std::size_t height, std::size_t bpp) {
  Rows image(width * height * bpp);
  std::uint32_t seed = 12345;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t k = 0; k < bpp; ++k) {
        // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same image on each
        // run, so timings of separate runs compare like with like.
        seed = seed * 1664525u + 1013904223u;
        const double u = double(x) / double(width), v = double(y) / double(height);
        // The wave stays between 27.5 and 227.5, and k shifts its phase so that the channels of a
        // pixel differ.
        const double wave = 127.5 + 100 * std::sin(6 * u + 4 * v + double(k)) * std::cos(3 * v);
        // The top four bits give 0 to 15, hence noise from -8 to 7.
        const int noise = static_cast<int>(seed >> 28) - 8;
        image[(y * width + x) * bpp + k] = static_cast<std::uint8_t>(std::clamp(int(wave) + noise, 0, 255));
      }
  return image;
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c. Ties go to a,
// then b, and the decoder must break them the same way: a = 6, b = 12, c = 10 gives p = 8 and
// distances 2, 4 and 2, so a is chosen.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Predictions come from the unfiltered image, not from out, because a decoder has already restored
// those neighbours when it reaches a byte.
Rows Filtered(const Rows& image, std::size_t row_bytes, std::size_t bpp, std::uint8_t type) {
  const std::size_t height = image.size() / row_bytes;
  Rows out(height * row_bytes);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const std::uint8_t* row = &image[y * row_bytes];
      const std::uint8_t* above = y > 0 ? row - row_bytes : nullptr;
      // Neighbours left of the first pixel or above the first row count as 0; UnfilterAll's zero
      // row stands for the latter.
      const int a = i >= bpp ? row[i - bpp] : 0, b = above ? above[i] : 0;
      const int c = above && i >= bpp ? above[i - bpp] : 0;
      const int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? Paeth(a, b, c) : 0;
      // The difference is kept modulo 256: a byte of 5 predicted as 10 is stored as 251, and
      // adding 10 back wraps to 5.
      out[y * row_bytes + i] = static_cast<std::uint8_t>(row[i] - predicted);
    }
  return out;
}

double UnfilterAll(qim::RowUnfilter unfilter, std::uint8_t type, Rows& rows, std::size_t row_bytes,
                   bool upper_in_use) {
  const Rows zero(row_bytes, 0);
  // In assembly, so that the compiler adds no vzeroupper after it.
#if defined(__x86_64__)
  if (upper_in_use) __asm__ volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
  else if (__builtin_cpu_supports("avx")) __asm__ volatile("vzeroupper" ::: "xmm15");
#else
  (void)upper_in_use;
#endif
  const auto start = std::chrono::steady_clock::now();
  const std::uint8_t* above = zero.data();
  for (std::size_t at = 0; at < rows.size(); at += row_bytes) {
    unfilter(type, &rows[at], above, row_bytes);
    above = &rows[at];
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t width = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const std::size_t height = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
  const std::size_t bpp = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  if (width == 0 || height == 0 || bpp == 0 || bpp > 8) return 2;
  const std::size_t row_bytes = width * bpp;
  const Rows image = PhotoLike(width, height, bpp);
  const struct {
    qim::UnfilterPath path;
    const char* name;
  } paths[] = {{qim::UnfilterPath::kPortable, "portable"},
               {qim::UnfilterPath::kSse2, "sse2"},
               {qim::UnfilterPath::kSse41, "sse4.1"}};
  const char* kTypes[] = {"", "sub", "up", "average", "paeth"};
  std::printf("%zu x %zu, %zu bytes per pixel, %.1f MB of rows\n", width, height, bpp,
              double(image.size()) / 1e6);
  for (std::uint8_t type = 1; type <= 4; ++type) {
    const Rows filtered = Filtered(image, row_bytes, bpp, type);
    for (const auto& p : paths) {
      if (!qim::UnfilterPathRuns(p.path)) continue;
      const qim::RowUnfilter unfilter = qim::ChooseRowUnfilter(bpp, p.path);
      double best[2] = {1e300, 1e300};
#if defined(__x86_64__)
      const int modes = __builtin_cpu_supports("avx") ? 2 : 1;
#else
      const int modes = 1;
#endif
      for (int mode = 0; mode < modes; ++mode)
        for (int run = 0; run <= runs; ++run) {  // the first run only warms up
          Rows rows = filtered;
          const double took = UnfilterAll(unfilter, type, rows, row_bytes, mode == 1);
          if (rows != image) {
            std::fprintf(stderr, "%s %s: wrong bytes\n", kTypes[type], p.name);
            return 1;
          }
          if (run > 0) best[mode] = std::min(best[mode], took);
        }
      std::printf("%-8s %-9s %8.1f ms %8.0f MB/s", kTypes[type], p.name, best[0] * 1e3,
                  double(image.size()) / best[0] / 1e6);
      if (modes == 2) std::printf("   after AVX code %8.1f ms", best[1] * 1e3);
      std::printf("\n");
    }
  }
  return 0;
}

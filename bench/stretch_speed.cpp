// Nanoseconds per result pixel of StretchTo on the sizes a watermark job
// meets: a large opaque photo brought to H=1080, and a mark with a
// transparent surround and soft edges shrunk to 500x500 (by about 2.4, and
// by 6/5 where the mixes are 3:1). Each case is warmed up, then timed for
// a fixed period; the fastest run is printed with a digest of the
// result, so that a faster build giving other pixels shows at once.
// Usage: stretch_speed [seconds per period, default 2]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "raster/bitmap.h"
#include "raster/stretch.h"

namespace {

using qim::TBitmap;
using qim::TPixel;

TBitmap Photo(std::int32_t width, std::int32_t height) {
  TBitmap b = qim::NewBlankBitmap(width, height);
  std::mt19937 random(1);
  for (TPixel& p : b.Pixels()) {
    const auto v = static_cast<std::uint32_t>(random());
    p = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v >> 16), 255};
  }
  return b;
}

// An opaque disc on a transparent ground, with an edge a few pixels wide
// where alpha falls off.
TBitmap Mark(std::int32_t side) {
  TBitmap b = Photo(side, side);
  const double centre = side / 2.0;
  const double radius = side * 0.45;
  const double edge = side / 100.0 + 1;
  for (std::int32_t y = 0; y < side; ++y) {
    for (std::int32_t x = 0; x < side; ++x) {
      const double dx = x - centre, dy = y - centre;
      const double d = dx * dx + dy * dy;
      double alpha = 255;
      if (d > radius * radius) alpha = 0;
      const double inner = (radius - edge) * (radius - edge);
      if (d > inner && d <= radius * radius) alpha = 255 * (radius * radius - d) / (radius * radius - inner);
      b.At(x, y).A = static_cast<std::uint8_t>(alpha);
      if (b.At(x, y).A == 0) b.At(x, y) = {0, 0, 0, 0};
    }
  }
  return b;
}

std::uint64_t Digest(const TBitmap& b) {
  std::uint64_t h = 1469598103934665603u;  // FNV-1a
  for (const TPixel& p : b.Pixels()) {
    for (const std::uint8_t c : {p.B, p.G, p.R, p.A}) h = (h ^ c) * 1099511628211u;
  }
  return h;
}

// The fastest single stretch within the period: on a shared machine the
// fastest run is the one least disturbed by others.
void Time(const char* name, const TBitmap& source, std::int32_t w, std::int32_t h, double period) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t digest = Digest(qim::StretchTo(source, w, h));  // warm-up
  double best = 1e30;
  const auto start = Clock::now();
  do {
    const auto run = Clock::now();
    const TBitmap result = qim::StretchTo(source, w, h);
    const double seconds = std::chrono::duration<double>(Clock::now() - run).count();
    if (result.At(w / 2, h / 2).A == 1 && result.At(0, 0).B == 7) std::puts("");  // keep it
    if (seconds < best) best = seconds;
  } while (std::chrono::duration<double>(Clock::now() - start).count() < period);
  std::printf("%-30s %5dx%-5d -> %5dx%-5d %7.3f ns/pixel  %016llx\n", name, source.Width(),
              source.Height(), w, h, best * 1e9 / (double{1} * w * h),
              static_cast<unsigned long long>(digest));
}

}  // namespace

int main(int argc, char** argv) {
  const double period = argc > 1 ? std::atof(argv[1]) : 2.0;
  const TBitmap photo = Photo(4096, 4096);
  Time("opaque photo to H=1080", photo, 1080, 1080, period);
  const TBitmap photo_near = Photo(1280, 1280);
  Time("opaque photo near 1x (smooth)", photo_near, 1080, 1080, period);
  const TBitmap big_mark = Mark(1200);
  Time("mark shrink by 2.4", big_mark, 500, 500, period);
  const TBitmap near_mark = Mark(600);
  Time("mark shrink by 1.2 (smooth)", near_mark, 500, 500, period);
  return 0;
}

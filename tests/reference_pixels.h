#pragma once
// Comparing a decoded bitmap with raw pixels written by a reference tool
// (ImageMagick's rgb:/rgba: output, or netpbm's raster bytes): R, G, B or
// R, G, B, A per pixel, rows top first.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "raster/bitmap.h"
#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/test_support.h"

namespace qim::test {

// Pixels whose reference alpha is 0 compare alpha only: the loader clears
// their colour, whatever the file stored.
inline void ExpectMatchesReference(const TBitmap& bitmap, int width, int height,
                                   const std::vector<std::uint8_t>& reference, int channels) {
  ASSERT_EQ(bitmap.Width(), width);
  ASSERT_EQ(bitmap.Height(), height);
  ASSERT_EQ(reference.size(), std::size_t(width) * std::size_t(height) * std::size_t(channels));
  int mismatches = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* r = reference.data() + (std::ptrdiff_t{y} * width + x) * channels;
      const TPixel want{r[2], r[1], r[0], channels == 4 ? r[3] : std::uint8_t{255}};
      const TPixel got = bitmap.At(x, y);
      const bool same = want.A == 0 ? got.A == 0 : got == want;
      if (!same && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got BGRA " << int(got.B) << ","
                      << int(got.G) << "," << int(got.R) << "," << int(got.A) << ", want "
                      << int(want.B) << "," << int(want.G) << "," << int(want.R) << ","
                      << int(want.A);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// R, G, B, A reference bytes: stem.ppm, and stem.alpha.pgm when the image
// has alpha (otherwise opaque).
inline std::vector<std::uint8_t> ReferenceRgba(const std::string& stem, int& width, int& height) {
  const NetpbmImage rgb = ReadNetpbm(Fixture(stem + ".ppm"));
  width = rgb.width;
  height = rgb.height;
  const auto alpha_path = Fixture(stem + ".alpha.pgm");
  const bool has_alpha = std::filesystem::exists(alpha_path);
  const std::vector<std::uint8_t> alpha =
      has_alpha ? ReadNetpbm(alpha_path).samples : std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < rgb.samples.size() / 3; ++i)
    rgba.insert(rgba.end(), {rgb.samples[3 * i], rgb.samples[3 * i + 1], rgb.samples[3 * i + 2],
                             has_alpha ? alpha[i] : std::uint8_t{255}});
  return rgba;
}

inline std::vector<std::uint8_t> AsRgba(const std::vector<TPixel>& pixels) {
  std::vector<std::uint8_t> rgba;
  for (const TPixel& p : pixels) rgba.insert(rgba.end(), {p.R, p.G, p.B, p.A});
  return rgba;
}

// The reason a load fails, or "loaded" when the data decodes.
inline std::string LoadFailure(const std::string& file_name, const std::vector<std::uint8_t>& data,
                               const Limits& limits = {}) {
  try {
    DecodeImageData(file_name, data, limits);
  } catch (const RasterError& e) {
    return e.what();
  }
  return "loaded";
}

// A GoogleTest parameter name from free text: every other character becomes '_'.
inline std::string TestName(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

inline std::vector<std::uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace qim::test

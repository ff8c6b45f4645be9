// Deterministic mutation sweeps: one small valid file per format, cut at
// every length and with every byte changed in several ways. Each variant
// must load or fail with RasterError; the sanitizer build catches anything
// worse.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SweepFiles() {
  std::vector<std::string> names;
  const fs::path dir = test::Fixture("sweep");
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() != ".md") names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr Limits kSweepLimits{1u << 20};

bool LoadsOrFailsCleanly(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  try {
    const TBitmap b = DecodeImageData(name, bytes, kSweepLimits);
    return !b.Empty();
  } catch (const RasterError&) {
    return true;
  }
}

class SweepTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SweepTest, EveryTruncationAndByteChange) {
  const std::string name = GetParam();
  const std::vector<std::uint8_t> original = test::ReadFile(test::Fixture("sweep/" + name));
  ASSERT_NO_THROW(DecodeImageData(name, original, kSweepLimits)) << "the seed itself must load";
  for (std::size_t n = 0; n < original.size(); ++n) {
    const std::vector<std::uint8_t> cut(original.begin(), original.begin() + static_cast<long>(n));
    ASSERT_TRUE(LoadsOrFailsCleanly(name, cut)) << "cut at " << n;
  }
  std::vector<std::uint8_t> changed = original;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const std::uint8_t v = original[i];
    for (std::uint8_t w : {static_cast<std::uint8_t>(~v), static_cast<std::uint8_t>(v ^ 1),
                           static_cast<std::uint8_t>(v ^ 0x80), std::uint8_t{0}, std::uint8_t{0xFF}}) {
      if (w == v) continue;
      changed[i] = w;
      ASSERT_TRUE(LoadsOrFailsCleanly(name, changed)) << "byte " << i << " = " << int(w);
    }
    changed[i] = v;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SweepTest, ::testing::ValuesIn(SweepFiles()),
                         [](const auto& p) {
                           std::string s = p.param;
                           for (char& c : s)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SweepTest);

}  // namespace
}  // namespace qim

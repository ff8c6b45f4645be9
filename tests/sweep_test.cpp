// Deterministic mutation sweeps: one small valid file per format, cut at
// every length and with every byte changed in several ways. Each variant
// must load or be refused as what it is; running out of memory under the
// sweep's pixel limit means some size was taken from the file unchecked,
// and the sanitizer build catches anything worse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "raster/limits.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using test::Data;

constexpr Limits kSweepLimits{1u << 20};

std::uint32_t U32be(const Data& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// Rewrites every CRC so that changes reach the fields and the zlib data
// instead of stopping at the checksum.
void FixPngCrcs(Data& png) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = U32be(png, at);
    if (length > png.size() - at - 12) return;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, png.data() + at + 4, length + 4));
    for (std::size_t i = 0; i < 4; ++i)
      png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

struct SweepCase {
  std::string name;
  std::string file;        // under tests/fixtures, or in the shared test data
  bool every_cut_refused;  // the format fixes its length, so no prefix may load
  void (*after_change)(Data&) = nullptr;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

std::string PngSuite(const std::string& name) {
  return (test::SharedTestData() / "pngsuite" / name).string();
}

// Loaded, or refused as truncated, corrupt, unsupported or too large.
::testing::AssertionResult LoadsOrIsRefused(const std::string& file_name, const Data& data) {
  const test::LoadOutcome outcome = test::LoadOutcomeOf(file_name, data, kSweepLimits);
  if (outcome.loaded ||
      (outcome.kind != FailureKind::OutOfMemory && outcome.kind != FailureKind::InputOutput))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << outcome;
}

::testing::AssertionResult IsRefused(const std::string& file_name, const Data& data) {
  const test::LoadOutcome outcome = test::LoadOutcomeOf(file_name, data, kSweepLimits);
  if (!outcome.loaded && outcome.kind != FailureKind::OutOfMemory &&
      outcome.kind != FailureKind::InputOutput)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << outcome;
}

std::vector<std::uint8_t> ChangesOf(std::uint8_t v) {
  std::vector<std::uint8_t> changes;
  for (std::uint8_t w : {static_cast<std::uint8_t>(~v), static_cast<std::uint8_t>(v ^ 0x01),
                         static_cast<std::uint8_t>(v ^ 0x10), static_cast<std::uint8_t>(v ^ 0x80),
                         std::uint8_t{0}, std::uint8_t{0xFF}})
    if (w != v && std::find(changes.begin(), changes.end(), w) == changes.end())
      changes.push_back(w);
  return changes;
}

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, EveryCutAndByteChangeLoadsOrIsRefused) {
  const SweepCase& c = GetParam();
  const test::Input input = test::FromFixture(c.file);
  const Data original = test::InputBytes(input);
  ASSERT_TRUE(test::LoadOutcomeOf(input.file_name, original, kSweepLimits).loaded)
      << "the seed itself must load";
  for (std::size_t n = 0; n < original.size(); ++n) {
    const Data cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.every_cut_refused)
      ASSERT_TRUE(IsRefused(input.file_name, cut)) << "cut at " << n;
    else
      ASSERT_TRUE(LoadsOrIsRefused(input.file_name, cut)) << "cut at " << n;
  }
  for (std::size_t i = 0; i < original.size(); ++i) {
    for (std::uint8_t w : ChangesOf(original[i])) {
      Data changed = original;
      changed[i] = w;
      if (c.after_change != nullptr) c.after_change(changed);
      ASSERT_TRUE(LoadsOrIsRefused(input.file_name, changed)) << "byte " << i << " = " << int{w};
    }
  }
}

// Each format's README names the file its sweep input was copied from; the
// progressive and CMYK JPEG fixtures are swept where they lie.
// Some formats load a cut copy by design: JPEG fills the missing rows, an
// RLE stream of BMP or TGA that ends early leaves its pixels blank, an icon
// entry may end inside its mask, PCX without its VGA palette is grey, and
// netpbm and XPM files may end before their optional trailing bytes.
const std::vector<SweepCase>& FixtureRows() {
  static const std::vector<SweepCase> rows = {
      {"Bmp", "sweep/bmp.bmp", false},      {"Cur", "sweep/cur.cur", false},
      {"Gif", "sweep/gif.gif", true},       {"Ico", "sweep/ico.ico", false},
      {"Jpeg", "sweep/jpeg.jpg", false},    {"JpegProgressive", "jpeg/progressive.jpg", false},
      {"JpegCmyk", "jpeg/cmyk.jpg", false}, {"LazPaint", "sweep/lazpaint.lzp", true},
      {"Pcx", "sweep/pcx.pcx", false},      {"Png", "sweep/png.png", true, FixPngCrcs},
      {"Pnm", "sweep/pnm.ppm", false},      {"Psd", "sweep/psd.psd", true},
      {"Tga", "sweep/tga.tga", false},      {"Webp", "sweep/webp.webp", true},
      {"Xpm", "sweep/xpm.xpm", false},      {"Xwd", "sweep/xwd.xwd", true},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Sweep, ::testing::ValuesIn(FixtureRows()), test::ParamName{});

// PNG has more layouts than one file shows: 1-bit grey, interlaced palette,
// 16-bit RGBA, a transparent colour key and odd-sized interlacing.
INSTANTIATE_TEST_SUITE_P(
    PngSuite, Sweep,
    ::testing::Values(SweepCase{"basn0g01", PngSuite("basn0g01.png"), true, FixPngCrcs},
                      SweepCase{"basi3p02", PngSuite("basi3p02.png"), true, FixPngCrcs},
                      SweepCase{"basn6a16", PngSuite("basn6a16.png"), true, FixPngCrcs},
                      SweepCase{"tbrn2c08", PngSuite("tbrn2c08.png"), true, FixPngCrcs},
                      SweepCase{"s09i3p02", PngSuite("s09i3p02.png"), true, FixPngCrcs}),
    test::ParamName{});

// A file put into the sweep folder is swept only once it has a row above.
TEST(SweepInputs, EveryFileInTheFolderHasARow) {
  std::set<std::string> rows;
  for (const SweepCase& c : FixtureRows()) rows.insert(c.file);
  for (const auto& entry : std::filesystem::directory_iterator(test::Fixture("sweep"))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".md") continue;
    EXPECT_EQ(rows.count("sweep/" + name), 1u) << name;
  }
}

}  // namespace
}  // namespace qim

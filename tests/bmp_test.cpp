#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadGzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  gzclose(f);
  if (n < 0) throw std::runtime_error("cannot inflate " + path.string());
  return out;
}

// Compares with R, G, B, A bytes row by row. Where the expected alpha is 0 only
// alpha is compared: the loader clears such pixels to (0, 0, 0, 0).
::testing::AssertionResult MatchesRgba(const TBitmap& b, const std::vector<std::uint8_t>& rgba,
                                       int tolerance) {
  if (rgba.size() != b.PixelCount() * 4)
    return ::testing::AssertionFailure() << "size " << b.Width() << "x" << b.Height()
                                         << " does not fit " << rgba.size() << " expected bytes";
  std::size_t bad = 0;
  std::ostringstream first;
  for (std::int32_t y = 0; y < b.Height(); ++y) {
    for (std::int32_t x = 0; x < b.Width(); ++x) {
      const TPixel p = b.At(x, y);
      const std::uint8_t* e = rgba.data() + (std::ptrdiff_t{y} * b.Width() + x) * 4;
      const auto near = [&](int got, int want) { return std::abs(got - want) <= tolerance; };
      const bool ok =
          e[3] == 0 ? p.A == 0
                    : near(p.R, e[0]) && near(p.G, e[1]) && near(p.B, e[2]) && near(p.A, e[3]);
      if (!ok && bad++ == 0)
        first << "(" << x << "," << y << ") got BGRA " << int{p.B} << "," << int{p.G} << ","
              << int{p.R} << "," << int{p.A} << " want RGBA " << int{e[0]} << "," << int{e[1]}
              << "," << int{e[2]} << "," << int{e[3]};
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " pixels differ, first " << first.str();
}

TBitmap LoadSuiteFile(const std::string& relative) {
  const fs::path path = test::SharedTestData() / "bmpsuite" / relative;
  return DecodeImageData(path.filename().string(), test::ReadFile(path));
}

// --- bmpsuite -------------------------------------------------------------

enum class Outcome { kMatches, kRefused, kLoads };

struct SuiteCase {
  const char* file;
  Outcome outcome;
  const char* reference = "";  // base name in tests/fixtures/bmp/suite, for kMatches
  int tolerance = 0;
};

std::ostream& operator<<(std::ostream& os, const SuiteCase& c) { return os << c.file; }

class BmpSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(BmpSuite, DecodesAsExpected) {
  const SuiteCase& c = GetParam();
  switch (c.outcome) {
    case Outcome::kRefused:
      EXPECT_THROW(LoadSuiteFile(c.file), RasterError);
      break;
    case Outcome::kLoads: {
      const TBitmap b = LoadSuiteFile(c.file);
      EXPECT_EQ(b.Width(), 127);
      EXPECT_EQ(b.Height(), 64);
      break;
    }
    case Outcome::kMatches: {
      const TBitmap b = LoadSuiteFile(c.file);
      const auto expected =
          ReadGzip(test::Fixture("bmp/suite/" + std::string(c.reference) + ".rgba.gz"));
      EXPECT_TRUE(MatchesRgba(b, expected, c.tolerance));
      break;
    }
  }
}

constexpr auto M = Outcome::kMatches;
constexpr auto R = Outcome::kRefused;
constexpr auto L = Outcome::kLoads;
// Wide fields (10 to 12 bits) whose reference rounds differently from (v*255 + m div 2) div m.
constexpr int kRounding = 2;

INSTANTIATE_TEST_SUITE_P(
    Good, BmpSuite,
    ::testing::Values(
        SuiteCase{"g/pal1.bmp", M, "pal1"}, SuiteCase{"g/pal1bg.bmp", M, "pal1bg"},
        SuiteCase{"g/pal1wb.bmp", M, "pal1"}, SuiteCase{"g/pal4.bmp", M, "pal4"},
        SuiteCase{"g/pal4gs.bmp", M, "pal4gs"}, SuiteCase{"g/pal4rle.bmp", M, "pal4"},
        SuiteCase{"g/pal8-0.bmp", M, "pal8"}, SuiteCase{"g/pal8.bmp", M, "pal8"},
        SuiteCase{"g/pal8gs.bmp", M, "pal8gs"},
        SuiteCase{"g/pal8nonsquare.bmp", M, "pal8nonsquare-e"},  // resolution ignored
        SuiteCase{"g/pal8os2.bmp", M, "pal8"}, SuiteCase{"g/pal8rle.bmp", M, "pal8"},
        SuiteCase{"g/pal8topdown.bmp", M, "pal8"}, SuiteCase{"g/pal8v4.bmp", M, "pal8"},
        SuiteCase{"g/pal8v5.bmp", M, "pal8"}, SuiteCase{"g/pal8w124.bmp", M, "pal8w124"},
        SuiteCase{"g/pal8w125.bmp", M, "pal8w125"}, SuiteCase{"g/pal8w126.bmp", M, "pal8w126"},
        SuiteCase{"g/rgb16-565.bmp", M, "rgb16-565"},
        SuiteCase{"g/rgb16-565pal.bmp", M, "rgb16-565"}, SuiteCase{"g/rgb16.bmp", M, "rgb16"},
        SuiteCase{"g/rgb16bfdef.bmp", M, "rgb16"}, SuiteCase{"g/rgb24.bmp", M, "rgb24"},
        SuiteCase{"g/rgb24pal.bmp", M, "rgb24"}, SuiteCase{"g/rgb32.bmp", M, "rgb24"},
        SuiteCase{"g/rgb32bf.bmp", M, "rgb24"}, SuiteCase{"g/rgb32bfdef.bmp", M, "rgb24"}));

INSTANTIATE_TEST_SUITE_P(
    Questionable, BmpSuite,
    ::testing::Values(
        SuiteCase{"q/pal1huffmsb.bmp", R}, SuiteCase{"q/pal1p1.bmp", M, "pal1p1"},
        SuiteCase{"q/pal2.bmp", M, "pal2"}, SuiteCase{"q/pal2color.bmp", M, "pal2color"},
        SuiteCase{"q/pal4rlecut.bmp", M, "pal4rlecut"},
        SuiteCase{"q/pal4rletrns.bmp", M, "pal4rletrns"}, SuiteCase{"q/pal8offs.bmp", M, "pal8"},
        SuiteCase{"q/pal8os2-hs.bmp", M, "pal8"}, SuiteCase{"q/pal8os2-sz.bmp", M, "pal8"},
        SuiteCase{"q/pal8os2sp.bmp", M, "pal8"}, SuiteCase{"q/pal8os2v2-16.bmp", M, "pal8"},
        SuiteCase{"q/pal8os2v2-40sz.bmp", M, "pal8"}, SuiteCase{"q/pal8os2v2-sz.bmp", M, "pal8"},
        SuiteCase{"q/pal8os2v2.bmp", M, "pal8"}, SuiteCase{"q/pal8oversizepal.bmp", M, "pal8"},
        SuiteCase{"q/pal8rlecut.bmp", M, "pal8rlecut"},
        SuiteCase{"q/pal8rletrns.bmp", M, "pal8rletrns"},
        SuiteCase{"q/rgb16-231.bmp", M, "rgb16-231"},
        SuiteCase{"q/rgb16-3103.bmp", M, "rgb16-3103"},
        SuiteCase{"q/rgb16faketrns.bmp", M, "rgb16faketrns"}, SuiteCase{"q/rgb24jpeg.bmp", R},
        SuiteCase{"q/rgb24largepal.bmp", M, "rgb24"}, SuiteCase{"q/rgb24lprof.bmp", M, "rgb24"},
        SuiteCase{"q/rgb24png.bmp", R}, SuiteCase{"q/rgb24prof.bmp", M, "rgb24"},
        SuiteCase{"q/rgb24prof2.bmp", L},  // matches rgb24 only with its ICC profile applied
        SuiteCase{"q/rgb24rle24.bmp", R}, SuiteCase{"q/rgb32-111110.bmp", M, "rgb24", kRounding},
        SuiteCase{"q/rgb32-7187.bmp", M, "rgb32-7187", kRounding},
        SuiteCase{"q/rgb32-xbgr.bmp", M, "rgb24"},
        SuiteCase{"q/rgb32fakealpha.bmp", M, "fakealpha"}, SuiteCase{"q/rgb32h52.bmp", M, "rgb24"},
        SuiteCase{"q/rgba16-1924.bmp", M, "rgba16-1924"},
        SuiteCase{"q/rgba16-4444.bmp", M, "rgba16-4444"},
        SuiteCase{"q/rgba16-5551.bmp", M, "rgba16-5551"}, SuiteCase{"q/rgba32-1.bmp", M, "rgba32"},
        SuiteCase{"q/rgba32-1010102.bmp", M, "rgba32-1010102"},
        SuiteCase{"q/rgba32-2.bmp", M, "rgba32"},
        SuiteCase{"q/rgba32-61754.bmp", M, "rgba32-61754", kRounding},
        SuiteCase{"q/rgba32-81284.bmp", M, "rgba32-81284", kRounding},
        SuiteCase{"q/rgba32abf.bmp", M, "rgba32"}, SuiteCase{"q/rgba32h56.bmp", M, "rgba32"},
        SuiteCase{"q/rgba64.bmp", R}));

INSTANTIATE_TEST_SUITE_P(
    Bad, BmpSuite,
    ::testing::Values(SuiteCase{"b/badbitcount.bmp", R}, SuiteCase{"b/badbitssize.bmp", M, "pal1"},
                      SuiteCase{"b/baddens1.bmp", M, "pal1"},
                      SuiteCase{"b/baddens2.bmp", M, "pal1"},
                      SuiteCase{"b/badfilesize.bmp", M, "pal1"},
                      SuiteCase{"b/badheadersize.bmp", R},
                      SuiteCase{"b/badpalettesize.bmp", M, "pal8"}, SuiteCase{"b/badplanes.bmp", R},
                      SuiteCase{"b/badrle.bmp", R}, SuiteCase{"b/badrle4.bmp", R},
                      SuiteCase{"b/badrle4bis.bmp", R}, SuiteCase{"b/badrle4ter.bmp", R},
                      SuiteCase{"b/badrlebis.bmp", R}, SuiteCase{"b/badrleter.bmp", R},
                      SuiteCase{"b/badwidth.bmp", R}, SuiteCase{"b/pal8badindex.bmp", L},
                      SuiteCase{"b/reallybig.bmp", R}, SuiteCase{"b/rgb16-880.bmp", M, "rgb16-880"},
                      SuiteCase{"b/rletopdown.bmp", R}, SuiteCase{"b/shortfile.bmp", R}));

// --- files made by other writers ---------------------------------------------

struct ToolCase {
  const char* file;      // in tests/fixtures/bmp
  const char* expected;  // R, G, B, A bytes from an independent reader
};

std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.file; }

class BmpToolFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(BmpToolFiles, MatchReferenceReader) {
  const ToolCase& c = GetParam();
  const TBitmap b =
      DecodeImageData(c.file, test::ReadFile(test::Fixture(std::string("bmp/") + c.file)));
  EXPECT_TRUE(MatchesRgba(b, test::ReadFile(test::Fixture(std::string("bmp/") + c.expected)), 0));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BmpToolFiles,
                         ::testing::Values(ToolCase{"alpha_v5.bmp", "alpha_v5.rgba"},
                                           ToolCase{"palette.bmp", "palette.rgba"},
                                           ToolCase{"os2.bmp", "os2.rgba"},
                                           ToolCase{"rle8.bmp", "rle8.rgba"}));

// Every cut inside the header, palette or rows fails; an RLE stream whose rows
// were all closed by an end of line needs no end-of-bitmap code.
TEST(BmpTruncation, EveryCutCopyFailsUnlessOnlyTheEndCodeIsMissing) {
  for (const char* name : {"alpha_v5.bmp", "os2.bmp", "palette.bmp", "rle8.bmp"}) {
    const auto file = test::ReadFile(test::Fixture(std::string("bmp/") + name));
    const bool rle = std::string(name) == "rle8.bmp";
    for (std::size_t n = 0; n < file.size(); ++n) {
      const Bytes cut(file.data(), n);
      if (rle && n == file.size() - 2)
        EXPECT_NO_THROW(DecodeImageData(name, cut)) << name << " cut to " << n;
      else
        EXPECT_THROW(DecodeImageData(name, cut), RasterError) << name << " cut to " << n;
    }
  }
}

// --- byte-built files ------------------------------------------------------

void Put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A BMP with a 40-byte INFO header, `extra` (masks, palette) right after it and
// the pixel data right after `extra`.
std::vector<std::uint8_t> InfoBmp(std::int32_t width, std::int32_t height, std::uint16_t bits,
                                  std::uint32_t compression, const std::vector<std::uint8_t>& extra,
                                  const std::vector<std::uint8_t>& pixels,
                                  std::uint32_t colours_used = 0) {
  std::vector<std::uint8_t> v{'B', 'M'};
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(extra.size());
  Put32(v, offset + static_cast<std::uint32_t>(pixels.size()));
  Put32(v, 0);
  Put32(v, offset);
  Put32(v, 40);
  Put32(v, static_cast<std::uint32_t>(width));
  Put32(v, static_cast<std::uint32_t>(height));
  Put16(v, 1);
  Put16(v, bits);
  Put32(v, compression);
  for (int i = 0; i < 3; ++i) Put32(v, 0);  // image size, resolution
  Put32(v, colours_used);
  Put32(v, 0);
  v.insert(v.end(), extra.begin(), extra.end());
  v.insert(v.end(), pixels.begin(), pixels.end());
  return v;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> v;
  for (std::uint32_t w : words) Put32(v, w);
  return v;
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> v, std::size_t at,
                               std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) v.at(at++) = b;
  return v;
}

// Palette entries B, G, R, unused.
const std::vector<std::uint8_t> kPal3 = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
constexpr TPixel P0{10, 20, 30, 255}, P1{40, 50, 60, 255}, P2{70, 80, 90, 255};
constexpr TPixel kClear{0, 0, 0, 0};
constexpr TPixel kBlack{0, 0, 0, 255};

struct BuiltCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::int32_t width = 0, height = 0;
  std::vector<TPixel> expected;  // rows top first; empty: the load must fail
  const char* reason = "";       // for failures: part of the expected reason
};

BuiltCase Fails(const char* name, std::vector<std::uint8_t> file, const char* reason) {
  return {name, std::move(file), 0, 0, {}, reason};
}

std::ostream& operator<<(std::ostream& os, const BuiltCase& c) { return os << c.name; }

class BmpBuilt : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BmpBuilt, DecodesOrFails) {
  const BuiltCase& c = GetParam();
  if (c.expected.empty()) {
    try {
      DecodeImageData("x.bmp", c.file);
      ADD_FAILURE() << "loaded";
    } catch (const RasterError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
    }
    return;
  }
  const TBitmap b = DecodeImageData("x.bmp", c.file);
  ASSERT_EQ(b.Width(), c.width);
  ASSERT_EQ(b.Height(), c.height);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const TPixel p = b.Pixels()[i];
    const TPixel e = c.expected[i];
    EXPECT_EQ(p, e) << "pixel " << i << ": got " << int{p.B} << "," << int{p.G} << "," << int{p.R}
                    << "," << int{p.A} << " want " << int{e.B} << "," << int{e.G} << "," << int{e.R}
                    << "," << int{e.A};
  }
}

// Expected pixels worked out by hand from the bytes.
std::vector<BuiltCase> RleCases() {
  return {
      // Bottom line: run of 2 then end of line; top line: literal 1 0 1 with its pad byte.
      {"rle8_run_literal",
       InfoBmp(3, 2, 8, 1, kPal3, {2, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1}, 3),
       3,
       2,
       {P1, P0, P1, P0, P0, kClear}},
      // A move up one row and right one column, then a run of alternating nibbles.
      {"rle4_move_then_run",
       InfoBmp(4, 2, 4, 2, kPal3, {0, 2, 1, 1, 3, 0x12, 0, 1}, 3),
       4,
       2,
       {kClear, P1, P2, P1, kClear, kClear, kClear, kClear}},
      // Five nibbles fill three bytes, padded to four; index 5 lies past the palette.
      {"rle4_odd_literal",
       InfoBmp(5, 1, 4, 2, kPal3, {0, 5, 0x01, 0x25, 0x20, 0, 0, 1}, 3),
       5,
       1,
       {P0, P1, P2, kBlack, P2}},
      {"rle8_early_end_leaves_rest_clear",
       InfoBmp(2, 2, 8, 1, kPal3, {1, 2, 0, 1}, 3),
       2,
       2,
       {kClear, kClear, P2, kClear}},
      {"rle8_all_rows_closed_without_end",
       InfoBmp(2, 1, 8, 1, kPal3, {2, 1, 0, 0}, 3),
       2,
       1,
       {P1, P1}},
      Fails("rle8_ends_before_last_row", InfoBmp(2, 2, 8, 1, kPal3, {2, 1, 0, 0}, 3), "truncated"),
      Fails("rle8_run_past_right_edge", InfoBmp(2, 1, 8, 1, kPal3, {3, 1, 0, 1}, 3),
            "bmp: rle run outside image"),
      Fails("rle8_literal_past_right_edge", InfoBmp(2, 1, 8, 1, kPal3, {0, 3, 1, 1, 1, 0, 0, 1}, 3),
            "bmp: rle literal outside image"),
      Fails("rle8_move_past_last_row", InfoBmp(2, 2, 8, 1, kPal3, {0, 2, 0, 2, 0, 1}, 3),
            "bmp: rle move outside image"),
      Fails("rle8_move_past_right_edge", InfoBmp(2, 2, 8, 1, kPal3, {0, 2, 3, 0, 0, 1}, 3),
            "bmp: rle move outside image"),
      Fails("rle8_run_after_last_row", InfoBmp(2, 1, 8, 1, kPal3, {2, 1, 0, 0, 1, 1, 0, 1}, 3),
            "bmp: rle run outside image"),
      Fails("rle8_literal_cut_short", InfoBmp(4, 1, 8, 1, kPal3, {0, 4, 1, 1}, 3), "truncated"),
      Fails("rle8_needs_8_bits", InfoBmp(2, 1, 4, 1, kPal3, {2, 1, 0, 1}, 3), "bmp: bad rle depth"),
      Fails("rle4_needs_4_bits", InfoBmp(2, 1, 8, 2, kPal3, {2, 1, 0, 1}, 3), "bmp: bad rle depth"),
      Fails("rle_top_down", InfoBmp(2, -1, 8, 1, kPal3, {2, 1, 0, 1}, 3), "bmp: top-down rle"),
  };
}

std::vector<BuiltCase> PixelCases() {
  return {
      // 5-5-5 with bit 15 as alpha: blue with bit 15 set, red without it.
      {"rgb16_bit15_is_alpha",
       InfoBmp(2, 1, 16, 0, {}, {0x1F, 0x80, 0x00, 0x7C}),
       2,
       1,
       {{255, 0, 0, 255}, kClear}},
      // 3-bit fields: (5*255 + 3) div 7 = 182, (2*255 + 3) div 7 = 73, 7 -> 255.
      {"bitfields_3bit_scaling",
       InfoBmp(1, 1, 16, 3, Words({0x0007, 0x0038, 0x01C0}), {0xD5, 0x01, 0, 0}),
       1,
       1,
       {{255, 73, 182, 255}}},
      // Green mask 0 gives 0; no alpha mask means opaque whatever the top byte holds.
      {"bitfields_zero_masks",
       InfoBmp(1, 1, 32, 3, Words({0xFF0000, 0, 0xFF}), {0x56, 0x34, 0x12, 0x00}),
       1,
       1,
       {{0x56, 0, 0x12, 255}}},
      // An alpha mask that selects only zeros: the file is opaque.
      {"alphabitfields_all_zero_alpha",
       InfoBmp(1, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0xFF000000}), {0x30, 0x20, 0x10, 0x00}),
       1,
       1,
       {{0x30, 0x20, 0x10, 255}}},
      {"alphabitfields_alpha",
       InfoBmp(2, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
               {1, 2, 3, 0x80, 4, 5, 6, 0}),
       2,
       1,
       {{1, 2, 3, 0x80}, kClear}},
      // 1 bit, 9 pixels: the ninth sits in the top bit of the second byte.
      {"pal1_nine_wide",
       InfoBmp(9, 1, 1, 0, {10, 20, 30, 0, 40, 50, 60, 0}, {0xA0, 0x80, 0, 0}),
       9,
       1,
       {P1, P0, P1, P0, P0, P0, P0, P0, P1}},
      {"pal8_index_past_palette",
       InfoBmp(2, 1, 8, 0, kPal3, {2, 200, 0, 0}, 3),
       2,
       1,
       {P2, kBlack}},
      // A data offset of 0 puts the rows right after the palette.
      {"zero_offset",
       With(InfoBmp(1, 1, 8, 0, kPal3, {1, 0, 0, 0}, 3), 10, {0, 0, 0, 0}),
       1,
       1,
       {P1}},
  };
}

std::vector<BuiltCase> RejectCases() {
  const auto rgb24 = InfoBmp(1, 1, 24, 0, {}, {1, 2, 3, 0});
  return {
      Fails("signature", With(rgb24, 0, {'B', 'A'}), "bmp: bad signature"),
      Fails("width_0", InfoBmp(0, 1, 24, 0, {}, {1, 2, 3, 0}), "bmp: bad width"),
      Fails("height_0", InfoBmp(1, 0, 24, 0, {}, {1, 2, 3, 0}), "bmp: bad height"),
      Fails("height_int32_min", InfoBmp(1, INT32_MIN, 24, 0, {}, {1, 2, 3, 0}), "bmp: bad height"),
      Fails("bit_count_0", InfoBmp(1, 1, 0, 0, {}, {1, 2, 3, 0}), "bmp: bad bit count"),
      Fails("bit_count_64", InfoBmp(1, 1, 64, 0, {}, std::vector<std::uint8_t>(8)),
            "bmp: bad bit count"),
      Fails("compression_7", InfoBmp(1, 1, 24, 7, {}, {1, 2, 3, 0}),
            "bmp: unsupported compression"),
      Fails("bitfields_24_bits",
            InfoBmp(1, 1, 24, 3, Words({0xFF0000, 0xFF00, 0xFF}), {1, 2, 3, 0}),
            "bmp: bad bitfields depth"),
      Fails("mask_with_gap", InfoBmp(1, 1, 32, 3, Words({0xFF00FF, 0xFF00, 0xFF}), {1, 2, 3, 0}),
            "dib: mask bits not contiguous"),
      Fails("alpha_mask_with_gap",
            InfoBmp(1, 1, 32, 6, Words({0xFF0000, 0xFF00, 0xFF, 0x0F0F0000}), {1, 2, 3, 0}),
            "dib: mask bits not contiguous"),
      Fails("header_size_13", With(rgb24, 14, {13}), "dib: bad header size"),
      Fails("header_size_200", With(rgb24, 14, {200}), "dib: bad header size"),
      Fails("offset_inside_headers", With(rgb24, 10, {53}), "bmp: bad data offset"),
      Fails("offset_past_end", With(rgb24, 10, {59}), "bmp: bad data offset"),
      Fails("rows_short_by_one_byte", InfoBmp(1, 2, 24, 0, {}, {1, 2, 3, 0, 4, 5, 6}), "truncated"),
      Fails("palette_cut_short", InfoBmp(1, 1, 8, 0, {}, {}, 3), "truncated"),
  };
}

INSTANTIATE_TEST_SUITE_P(Rle, BmpBuilt, ::testing::ValuesIn(RleCases()));
INSTANTIATE_TEST_SUITE_P(Pixels, BmpBuilt, ::testing::ValuesIn(PixelCases()));
INSTANTIATE_TEST_SUITE_P(Rejects, BmpBuilt, ::testing::ValuesIn(RejectCases()));

TEST(BmpLimits, DeclaredSizeAboveThePixelLimitFails) {
  const auto rle = InfoBmp(4, 4, 8, 1, kPal3, {0, 1}, 3);
  const auto raw = InfoBmp(4, 4, 8, 0, kPal3, std::vector<std::uint8_t>(16), 3);
  EXPECT_THROW(DecodeImageData("x.bmp", rle, Limits{15}), RasterError);
  EXPECT_THROW(DecodeImageData("x.bmp", raw, Limits{15}), RasterError);
  EXPECT_NO_THROW(DecodeImageData("x.bmp", raw, Limits{16}));
}

}  // namespace
}  // namespace qim

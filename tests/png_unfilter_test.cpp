#include "raster/codecs/png_unfilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// The encoder's side, from the filter definitions: a, b and c are the bytes
// to the left, above, and above-left, 0 outside the image.
int Predicted(std::uint8_t type, int a, int b, int c) {
  switch (type) {
    case 1: return a;
    case 2: return b;
    // The sum needs more than 8 bits: 255 and 254 give 509 / 2 = 254, while a sum wrapped to a
    // byte would give 126.
    case 3: return (a + b) / 2;
    case 4: {
      // Ties go to a, then b, then c. With a = 0, b = 3, c = 2, p is 1 and the distances are 1, 2
      // and 1, so a wins although c is just as near.
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    default: return 0;
  }
}

ByteVec Filtered(std::uint8_t type, std::size_t bpp, const ByteVec& row, const ByteVec& above) {
  ByteVec out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Neighbors come from the unfiltered row, since those are the values a decoder has rebuilt by
    // the time it reaches byte i. The first bpp bytes have no pixel to their left.
    const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
    // The difference wraps modulo 256: 3 minus a prediction of 250 is stored as 9, and adding 250
    // back gives 259, which wraps to 3.
    out[i] = static_cast<std::uint8_t>(row[i] - Predicted(type, a, above[i], c));
  }
  return out;
}

// Uniform bytes, and bytes from the ends of the range, where the Paeth
// distances tie and the sums wrap.
ByteVec RandomRow(std::mt19937& random, std::size_t size, bool extremes) {
  static constexpr std::uint8_t kEdges[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
  ByteVec row(size);
  // Bytes come straight from the generator, without a library distribution, so a fixed seed gives
  // the same rows with any standard library.
  for (std::uint8_t& byte : row)
    byte = extremes ? kEdges[random() % std::size(kEdges)] : static_cast<std::uint8_t>(random());
  return row;
}

struct PathCase {
  const char* name;
  UnfilterPath path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class UnfilterPaths : public ::testing::TestWithParam<PathCase> {
 protected:
  // A skip in SetUp keeps the test body from running, so no instruction the processor lacks is
  // executed.
  void SetUp() override {
    if (!UnfilterPathRuns(GetParam().path)) GTEST_SKIP() << "this processor lacks " << GetParam().name;
  }
};

// Rows are exactly as long as their bytes, so that the sanitizers see any
// access past either row.
TEST_P(UnfilterPaths, UndoesEveryFilterAtEveryPixelSizeAndWidth) {
  std::vector<std::size_t> widths;
  for (std::size_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.insert(widths.end(), {63, 64, 65, 255, 1000, 4097});
  std::mt19937 random(20261221);
  for (const std::size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    const RowUnfilter unfilter = ChooseRowUnfilter(bpp, GetParam().path);
    for (const std::size_t width : widths) {
      for (const bool extremes : {false, true}) {
        const ByteVec row = RandomRow(random, width * bpp, extremes);
        // A row of zeros above stands for the area outside the image.
        for (const bool first_row : {false, true}) {
          const ByteVec above =
              first_row ? ByteVec(row.size(), 0) : RandomRow(random, row.size(), extremes);
          for (std::uint8_t type = 0; type <= 4; ++type) {
            // The unfilter overwrites its input, so each type starts from a freshly filtered copy.
            ByteVec bytes = Filtered(type, bpp, row, above);
            unfilter(type, bytes.data(), above.data(), bytes.size());
            ASSERT_EQ(bytes, row) << "filter " << int(type) << ", " << bpp
                                  << " bytes per pixel, width " << width
                                  << (extremes ? ", edge values" : "")
                                  << (first_row ? ", first row" : "");
          }
        }
      }
    }
  }
}

// A size that ends inside a pixel is not one a PNG row has, but the vector
// code must still leave no byte undone.
TEST_P(UnfilterPaths, RowEndingInsideAPixelIsUndoneToItsLastByte) {
  std::mt19937 random(7);
  // For 3 bytes per pixel the sizes are 2, 16 and 119: less than one pixel, one byte over, and one
  // byte short.
  for (const std::size_t bpp : {3u, 4u, 6u, 8u})
    for (const std::size_t size : {bpp - 1, 5 * bpp + 1, 40 * bpp - 1}) {
      const ByteVec row = RandomRow(random, size, false), above = RandomRow(random, size, false);
      for (std::uint8_t type = 1; type <= 4; ++type) {
        ByteVec bytes = Filtered(type, bpp, row, above);
        ChooseRowUnfilter(bpp, GetParam().path)(type, bytes.data(), above.data(), size);
        ASSERT_EQ(bytes, row) << "filter " << int(type) << ", " << bpp << " bytes, size " << size;
      }
    }
}

// Every (left, above, upper-left) triple of bytes, so that each tie and
// each end of the range meets the vector code's shortcuts: the row above
// holds every (c, b) pair as a pixel and the one after it, and across the
// rows each pair meets every a.
TEST_P(UnfilterPaths, PaethUndoesEveryTripleOfNeighbours) {
  constexpr std::size_t kBpp = 4, kPairs = 256 * 256;
  ByteVec above(2 * kPairs * kBpp);
  for (std::size_t m = 0; m < kPairs; ++m)
    for (std::size_t k = 0; k < kBpp; ++k) {
      above[(2 * m) * kBpp + k] = static_cast<std::uint8_t>(m >> 8);      // c
      above[(2 * m + 1) * kBpp + k] = static_cast<std::uint8_t>(m & 255);  // b
    }
  const RowUnfilter unfilter = ChooseRowUnfilter(kBpp, GetParam().path);
  for (std::size_t t = 0; t < 256 / kBpp; ++t) {
    ByteVec row(above.size());
    for (std::size_t i = 0; i < row.size(); ++i)  // a, at even pixels
      row[i] = static_cast<std::uint8_t>(kBpp * t + i % kBpp + i / (2 * kBpp) + i / kBpp % 2 * 77);
    ByteVec bytes = Filtered(4, kBpp, row, above);
    unfilter(4, bytes.data(), above.data(), bytes.size());
    ASSERT_EQ(bytes, row) << "rows " << t;
  }
}

TEST_P(UnfilterPaths, FilterTypeAbove4IsRefused) {
  // 5 is the first invalid type; 128 and 255 would turn negative if the type were handled as a
  // signed byte.
  for (const std::size_t bpp : {1u, 2u, 3u, 4u, 6u, 8u})
    for (const int type : {5, 128, 255}) {
      ByteVec row(8 * bpp, 1);
      const ByteVec above(row.size(), 2);
      EXPECT_TRUE(test::FailsWith(
          [&] {
            ChooseRowUnfilter(bpp, GetParam().path)(static_cast<std::uint8_t>(type), row.data(),
                                                    above.data(), row.size());
          },
          FailureKind::Corrupt, "png: bad filter"))
          << "type " << type << ", " << bpp << " bytes per pixel";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, UnfilterPaths,
                         ::testing::Values(PathCase{"Portable", UnfilterPath::kPortable},
                                           PathCase{"Sse2", UnfilterPath::kSse2},
                                           PathCase{"Sse41", UnfilterPath::kSse41}),
                         [](const auto& generated) { return std::string(generated.param.name); });

// The machine's tuning takes the fastest path; a tuning naming a path that
// does not run here is a fault of the caller's, not of the file.
TEST(UnfilterPathChoice, TheFastestRunsAndOneThatDoesNotIsRefused) {
  const UnfilterPath fastest = FastestUnfilterPath();
  EXPECT_TRUE(UnfilterPathRuns(fastest));
  if (UnfilterPathRuns(UnfilterPath::kSse41)) {
    EXPECT_EQ(fastest, UnfilterPath::kSse41);
  }
  const std::vector<std::uint8_t> png = test::MakeRgbaPng(1, 1, {1, 2, 3, 255});
  for (const UnfilterPath path : {UnfilterPath::kPortable, UnfilterPath::kSse2, UnfilterPath::kSse41}) {
    const Limits limits(kMaxBitmapPixels, Tuning{.unfilter = path});
    if (UnfilterPathRuns(path)) {
      EXPECT_NO_THROW((void)DecodePng(png, limits));
    } else {
      EXPECT_THROW((void)DecodePng(png, limits), InternalError);
    }
  }
}

}  // namespace
}  // namespace qim

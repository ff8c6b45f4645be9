/*
 * Checks the arithmetic that fits and centres a mark on an image against results worked out by
 * hand. Each placement case passes the fitted size on to the centring, once per axis, so a fitting
 * error shows in the offsets too. Separate tests pin the rounding of WidthAtHeight and the
 * exceptions for results beyond 32 bits.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "QorImgMan/watermark_geometry.h"

namespace qim {
namespace {

struct PlacementCase {
  const char* name;
  // The first two are inputs; fitted, x and y are the expected results.
  Size image, mark, fitted;
  std::int32_t x, y;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, FitsAndCentres) {
  const PlacementCase& c = GetParam();
  const Size fitted = FittedMarkSize(c.image, c.mark);
  EXPECT_EQ(fitted, c.fitted);
  EXPECT_EQ(CentredOffset(c.image.width, fitted.width), c.x);
  EXPECT_EQ(CentredOffset(c.image.height, fitted.height), c.y);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, PlacementTest,
    ::testing::Values(
        // No fitting: 200 - 50 = 150, 150 - 25 = 125.
        PlacementCase{"NoFitting", {400, 300}, {100, 50}, {100, 50}, 150, 125},
        // sx = 20000 / 300 = 66.67 < sy = 150: 300 -> 200, 200 * 0.6667 = 133.3 -> 133;
        // y = 150 - 66 = 84.
        PlacementCase{"WiderThanTheImage", {200, 300}, {300, 200}, {200, 133}, 0, 84},
        PlacementCase{"OddImageSides", {101, 101}, {50, 50}, {50, 50}, 25, 25},
        // Each halving truncates on its own: 50 - 25, not (100 - 51) / 2.
        PlacementCase{"EachHalvingTruncates", {100, 100}, {51, 51}, {51, 51}, 25, 25},
        // Taller only: sx = 100 (equal widths), sy = 50; the mark halves.
        PlacementCase{"TallerOnly", {80, 40}, {80, 80}, {40, 40}, 20, 0},
        // An empty origin shrinks the mark to nothing.
        PlacementCase{"EmptyOrigin", {0, 4}, {30, 20}, {0, 0}, 0, 2}),
    [](const auto& generated) { return std::string(generated.param.name); });

// The width is scaled by the wanted height over the present one: 3 * 5 / 2 = 7.5 lies midway
// between 7 and 8 and goes to the even 8.
TEST(WidthAtHeight, RoundsHalfToEven) {
  EXPECT_EQ(WidthAtHeight({400, 200}, 50), 100);
  EXPECT_EQ(WidthAtHeight({5, 2}, 1), 2);   // 2.5 -> 2
  EXPECT_EQ(WidthAtHeight({7, 2}, 1), 4);   // 3.5 -> 4
  EXPECT_EQ(WidthAtHeight({10, 100}, 4), 0);  // 0.4 -> 0
  EXPECT_EQ(WidthAtHeight({3, 2}, 5), 8);   // 7.5 -> 8
}

TEST(WatermarkGeometry, OutOfRangeResultsAreUnexpectedFailures) {
  // 2 * 2147483647 = 4294967294, about twice the largest signed 32-bit value.
  EXPECT_THROW(WidthAtHeight({2, 1}, 2147483647), std::range_error);
  // 21474837 * 100 does not fit 32 bits.
  EXPECT_THROW(FittedMarkSize({21474837, 1}, {21474838, 1}), std::overflow_error);
  // One pixel less just fits: 21474836 * 100 = 2147483600, below the limit of 2147483647.
  EXPECT_NO_THROW(FittedMarkSize({21474836, 1}, {21474838, 1}));
}

}  // namespace
}  // namespace qim

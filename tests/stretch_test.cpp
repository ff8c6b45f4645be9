#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "raster/alpha_division.h"
#include "raster/bitmap.h"
#include "raster/raster_error.h"
#include "raster/stretch.h"
#include "tests/format_cases.h"

namespace qim {
namespace {

// Opaque, and with channels that follow no common pattern from one position
// to the next, so that a pixel taken from the wrong source position shows.
TPixel Distinct(int i, int j) {
  return {static_cast<std::uint8_t>((i * 73 + j * 151 + 17) & 255),
          static_cast<std::uint8_t>((i * i * 29 + j * 97 + 5) & 255),
          static_cast<std::uint8_t>((i * j * 53 + i * 13 + j * 41 + 101) & 255), 255};
}

TBitmap DistinctBitmap(int w, int h) {
  TBitmap b = NewBlankBitmap(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.At(x, y) = Distinct(x, y);
  return b;
}

TBitmap RowOf(const std::vector<TPixel>& pixels) {
  TBitmap b = NewBlankBitmap(static_cast<int>(pixels.size()), 1);
  for (std::size_t x = 0; x < pixels.size(); ++x) b.At(static_cast<int>(x), 0) = pixels[x];
  return b;
}

// Between two opaque pixels every channel is the weighted mean, rounded half
// up: (w0 * k0 + w1 * k1 + n div 2) div n with n = w0 + w1.
TPixel OpaqueMix(const TPixel& p0, const TPixel& p1, int w0, int w1) {
  const int n = w0 + w1;
  auto channel = [&](int k0, int k1) {
    return static_cast<std::uint8_t>((w0 * k0 + w1 * k1 + n / 2) / n);
  };
  return {channel(p0.B, p1.B), channel(p0.G, p1.G), channel(p0.R, p1.R), 255};
}

// One destination position along an axis, as worked out by hand: the two
// source positions and their weights; a second weight of 0 copies the first.
struct Term {
  int first, second, w0, w1;
};
Term Copy(int i) { return {i, i, 1, 0}; }
Term Even(int i, int j) { return {i, j, 1, 1}; }
Term MoreFirst(int i, int j) { return {i, j, 3, 1}; }
Term MoreSecond(int i, int j) { return {i, j, 1, 3}; }

TPixel Expected(const Term& t, const TPixel& p0, const TPixel& p1) {
  return t.w1 == 0 ? p0 : OpaqueMix(p0, p1, t.w0, t.w1);
}

// ---------------------------------------------------------------------------
// One axis. Each case is worked out from s = i*W + W div 4, t = s + W div 2,
// first = s div N, second = t div N, r = t mod N, the smooth test
// 2W div 3 < N < 4W div 3 (integer division) and the state rules.

struct AxisCase {
  std::string name;
  int size;
  std::vector<Term> terms;  // one per destination position
};

void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

const AxisCase kAxisCases[] = {
    // W=2, N=4: s = 2i, t = 2i+1 -> 0,0 | 0,0 | 1,1 | 1,1.
    {"DoubleTwo", 2, {Copy(0), Copy(0), Copy(1), Copy(1)}},
    // W=4, N=2, not smooth (8 div 3 = 2): s = 4i+1, t = 4i+3 -> 0,1 | 2,3.
    {"HalveFour", 4, {Even(0, 1), Even(2, 3)}},
    // W=4, N=3, smooth: 1 mod 3 + 2 mod 3 = 3 drops the carry at 0, so
    // 0,(1-1) copies; i=1: s=5, t=7 -> 1,2, r=1 >= 3 div 4; i=2: s=9, t=11 -> 3,3.
    {"ShrinkFourToThree", 4, {Copy(0), MoreSecond(1, 2), Copy(3)}},
    // Reducing by 3 is never smooth. W=3, N=1: s=0, t=1 -> 0,1.
    {"ReduceThreeToOne", 3, {Even(0, 1)}},
    // W=6, N=2: 1 + 1 = 2 drops the carry, t=4 -> 2-1; i=1: s=7, t=10 -> 3,5.
    {"ReduceSixToTwo", 6, {Even(0, 1), Even(3, 5)}},
    // W=9, N=3: 2 + 1 = 3 drops the carry, t=6 -> 2-1; then 11,15 | 20,24.
    {"ReduceNineToThree", 9, {Even(0, 1), Even(3, 5), Even(6, 8)}},
    // W=12, N=4: 3 + 2 = 5, no drop: 3,9 -> 0,2 | 15,21 | 27,33 | 39,45.
    {"ReduceTwelveToFour", 12, {Even(0, 2), Even(3, 5), Even(6, 8), Even(9, 11)}},
    // W=15, N=5: 3 + 2 = 5 drops the carry, t=10 -> 2-1; then 3i, 3i+2.
    {"ReduceFifteenToFive", 15, {Even(0, 1), Even(3, 5), Even(6, 8), Even(9, 11), Even(12, 14)}},
    // W=24, N=8: 6 + 4 = 10, no drop: s = 24i+6 -> 3i, t = 24i+18 -> 3i+2.
    {"ReduceTwentyFourToEight",
     24,
     {Even(0, 2), Even(3, 5), Even(6, 8), Even(9, 11), Even(12, 14), Even(15, 17), Even(18, 20),
      Even(21, 23)}},
    // W=5, N=4, smooth, N div 4 = 1: 1,3 -> 0,0 | 6,8 -> 1,2 r=0 more-first |
    // 11,13 -> 2,3 r=1 wants more-second against more-first: even | 16,18 -> 4,4.
    {"FiveToFourSwingsThroughEven", 5, {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)}},
    // W=9, N=6: 18 div 3 = 6 is not below 6, not smooth. 2 + 4 = 6 drops the
    // carry: 2,6 -> 0,0. Then 11,15 | 20,24 | 29,33 | 38,42 | 47,51.
    {"NineToSixIsNotSmooth",
     9,
     {Copy(0), Even(1, 2), Even(3, 4), Even(4, 5), Even(6, 7), Even(7, 8)}},
    // W=9, N=7: 6 < 7 < 12, smooth, N div 4 = 1. 2,6 -> 0,0 | 11,15 -> 1,2 r=1 |
    // 20,24 -> 2,3 r=3 | 29,33 -> 4,4 | 38,42 -> 5,6 r=0 | 47,51 -> 6,7 r=2
    // against more-first: even | 56,60 -> 8,8.
    {"NineToSevenIsSmooth",
     9,
     {Copy(0), MoreSecond(1, 2), MoreSecond(2, 3), Copy(4), MoreFirst(5, 6), Even(6, 7), Copy(8)}},
    // W=9, N=12: 36 div 3 = 12 is not above 12, not smooth. s = 9i+2, t = 9i+6.
    {"NineToTwelveIsNotSmooth",
     9,
     {Copy(0), Even(0, 1), Even(1, 2), Copy(2), Copy(3), Even(3, 4), Even(4, 5), Copy(5), Copy(6),
      Even(6, 7), Even(7, 8), Copy(8)}},
    // W=9, N=11: smooth, N div 4 = 2. 2,6 | 11,15 -> 1,1 | 20,24 -> 1,2 r=2 |
    // 29,33 -> 2,3 r=0 against more-second: even | 38,42 | 47,51 | 56,60 copy |
    // 65,69 -> 5,6 r=3 | 74,78 -> 6,7 r=1: even | 83,87 -> 7,7 | 92,96 -> 8,8.
    {"NineToElevenIsSmooth",
     9,
     {Copy(0), Copy(1), MoreSecond(1, 2), Even(2, 3), Copy(3), Copy(4), Copy(5), MoreSecond(5, 6),
      Even(6, 7), Copy(7), Copy(8)}},
    // W=1: both samples are always 0.
    {"WidenOne", 1, {Copy(0), Copy(0), Copy(0)}},
};

class StretchAxisTest : public ::testing::TestWithParam<std::tuple<AxisCase, bool>> {};

TEST_P(StretchAxisTest, TakesTheWorkedOutSamples) {
  const auto& [c, along_columns] = GetParam();
  const int n = static_cast<int>(c.terms.size());
  const TBitmap source = along_columns ? DistinctBitmap(1, c.size) : DistinctBitmap(c.size, 1);
  auto at = [&source, columns = along_columns](int i) {
    return columns ? source.At(0, i) : source.At(i, 0);
  };

  const TBitmap result = along_columns ? StretchTo(source, 1, n) : StretchTo(source, n, 1);

  ASSERT_EQ(result.Width(), along_columns ? 1 : n);
  ASSERT_EQ(result.Height(), along_columns ? n : 1);
  for (int i = 0; i < n; ++i) {
    const Term& t = c.terms[std::size_t(i)];
    const TPixel got = along_columns ? result.At(0, i) : result.At(i, 0);
    EXPECT_EQ(got, Expected(t, at(t.first), at(t.second))) << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchAxisTest,
                         ::testing::Combine(::testing::ValuesIn(kAxisCases), ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param).name +
                                  (std::get<1>(p.param) ? "_Column" : "_Row");
                         });

// ---------------------------------------------------------------------------
// Both axes. Every row blends its columns the same way; a row between two
// source rows blends the two column results with the row's own weights.

struct PlaneCase {
  std::string name;
  int width, height;
  std::vector<Term> columns, rows;
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

const PlaneCase kPlaneCases[] = {
    // Columns smooth (5 -> 4, as in FiveToFourSwingsThroughEven), rows halved.
    {"SmoothAcrossEvenDown", 5, 4,
     {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)},
     {Even(0, 1), Even(2, 3)}},
    {"EvenAcrossSmoothDown", 4, 5,
     {Even(0, 1), Even(2, 3)},
     {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)}},
    // Row 2 swings from more-first to even for every column alike; its column
    // 2 swings too, within both source rows.
    {"SmoothBothWays", 5, 5,
     {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)},
     {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)}},
    // Columns 9 -> 12 and rows 9 -> 7, as in the one-axis cases.
    {"WidenEvenShrinkSmooth", 9, 9,
     {Copy(0), Even(0, 1), Even(1, 2), Copy(2), Copy(3), Even(3, 4), Even(4, 5), Copy(5), Copy(6),
      Even(6, 7), Even(7, 8), Copy(8)},
     {Copy(0), MoreSecond(1, 2), MoreSecond(2, 3), Copy(4), MoreFirst(5, 6), Even(6, 7), Copy(8)}},
    // H=2, N=5, not smooth (8 div 3 = 2): s = 2y, t = 2y+1 -> 0,0 | 0,0 | 0,1 |
    // 1,1 | 1,1. Rows 1 and 4 repeat the row above.
    {"RowsRepeatWhenEnlarged", 5, 2,
     {Copy(0), MoreFirst(1, 2), Even(2, 3), Copy(4)},
     {Copy(0), Copy(0), Even(0, 1), Copy(1), Copy(1)}},
};

class StretchPlaneTest : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(StretchPlaneTest, ComposesBothAxes) {
  const PlaneCase& c = GetParam();
  const TBitmap source = DistinctBitmap(c.width, c.height);
  const int nw = static_cast<int>(c.columns.size());
  const int nh = static_cast<int>(c.rows.size());

  const TBitmap result = StretchTo(source, nw, nh);

  ASSERT_EQ(result.Width(), nw);
  ASSERT_EQ(result.Height(), nh);
  for (int y = 0; y < nh; ++y) {
    const Term& r = c.rows[std::size_t(y)];
    for (int x = 0; x < nw; ++x) {
      const Term& k = c.columns[std::size_t(x)];
      const TPixel upper = Expected(k, source.At(k.first, r.first), source.At(k.second, r.first));
      const TPixel lower = Expected(k, source.At(k.first, r.second), source.At(k.second, r.second));
      EXPECT_EQ(result.At(x, y), Expected(r, upper, lower)) << "x " << x << " y " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchPlaneTest, ::testing::ValuesIn(kPlaneCases),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// The mix itself, with values worked out by hand. Each weighting is reached
// through a geometry the axis cases pin down.

enum class Weights { kEven, kOneThree, kThreeOne };

struct MixCase {
  std::string name;
  TPixel p0, p1;
  Weights weights;
  TPixel expected;
};

TPixel MixThroughStretch(const TPixel& p0, const TPixel& p1, Weights weights) {
  const TPixel z{0, 0, 0, 0};
  switch (weights) {
    case Weights::kEven:  // 2 -> 1 mixes 0 and 1 evenly
      return StretchTo(RowOf({p0, p1}), 1, 1).At(0, 0);
    case Weights::kOneThree:  // 4 -> 3: position 1 is 1:3 of 1 and 2
      return StretchTo(RowOf({z, p0, p1, z}), 3, 1).At(1, 0);
    case Weights::kThreeOne:  // 5 -> 4: position 1 is 3:1 of 1 and 2
      return StretchTo(RowOf({z, p0, p1, z, z}), 4, 1).At(1, 0);
  }
  return z;
}

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class StretchMixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(StretchMixTest, MatchesWorkedValue) {
  const MixCase& c = GetParam();
  EXPECT_EQ(MixThroughStretch(c.p0, c.p1, c.weights), c.expected);
}

// Pixels are (B, G, R, A).
const MixCase kMixCases[] = {
    {"TransparentPair", {10, 20, 30, 0}, {40, 50, 60, 0}, Weights::kEven, {0, 0, 0, 0}},
    // A = 256: alpha 128, blue (255*255 + 128) div 256 = 254, red (255 + 128) div 256 = 1.
    {"AlphaWeighted", {255, 0, 0, 255}, {0, 0, 255, 1}, Weights::kEven, {254, 0, 1, 128}},
    // A = 128: alpha 64; the transparent pixel lends no colour, (128*40 + 64) div 128 = 40.
    {"TransparentBesideHalf", {10, 20, 30, 0}, {40, 50, 60, 128},
     Weights::kEven, {40, 50, 60, 64}},
    // (10 + 21 + 1) div 2 = 16, (150 + 1) div 2 = 75, (201 + 1) div 2 = 101.
    {"OpaqueEven", {10, 100, 201, 255}, {21, 50, 0, 255}, Weights::kEven, {16, 75, 101, 255}},
    // (10 + 63 + 2) div 4 = 18, (100 + 150 + 2) div 4 = 63, (201 + 2) div 4 = 50.
    {"OpaqueOneThree", {10, 100, 201, 255}, {21, 50, 0, 255},
     Weights::kOneThree, {18, 63, 50, 255}},
    // (30 + 21 + 2) div 4 = 13, (300 + 50 + 2) div 4 = 88, (603 + 2) div 4 = 151.
    {"OpaqueThreeOne", {10, 100, 201, 255}, {21, 50, 0, 255},
     Weights::kThreeOne, {13, 88, 151, 255}},
    // A = 100 + 3*20 = 160: alpha 40, blue (100*200 + 80) div 160 = 125,
    // green (60*200 + 80) div 160 = 75, red (100*100 + 60*50 + 80) div 160 = 81.
    {"AlphaWeightedOneThree", {200, 0, 100, 100}, {0, 200, 50, 20},
     Weights::kOneThree, {125, 75, 81, 40}},
    // A = 300 + 20 = 320: alpha 80, blue (300*200 + 160) div 320 = 188,
    // green (20*200 + 160) div 320 = 13, red (300*100 + 20*50 + 160) div 320 = 97.
    {"AlphaWeightedThreeOne", {200, 0, 100, 100}, {0, 200, 50, 20},
     Weights::kThreeOne, {188, 13, 97, 80}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StretchMixTest, ::testing::ValuesIn(kMixCases),
                         [](const auto& p) { return p.param.name; });

// The multiply-and-shift grows with n, so agreeing with division on both
// sides of every multiple of d proves it for every n in between.
TEST(DivideByAlphaSum, IsExactDivisionForEveryMixOperand) {
  for (std::uint32_t d = 1; d <= kAlphaSumLimit; ++d) {
    for (std::uint32_t q = 0; q * d < kAlphaNumeratorLimit; ++q) {
      const std::uint32_t n = q * d;
      if (n > 0) {
        ASSERT_EQ(DivideByAlphaSum(n - 1, d), q - 1) << (n - 1) << " / " << d;
      }
      ASSERT_EQ(DivideByAlphaSum(n, d), q) << n << " / " << d;
    }
    const std::uint32_t top = kAlphaNumeratorLimit - 1;
    ASSERT_EQ(DivideByAlphaSum(top, d), top / d) << top << " / " << d;
  }
}

// ---------------------------------------------------------------------------
// Sizes.

TEST(StretchTo, SameSizeIsAByteIdenticalCopy) {
  TBitmap source = DistinctBitmap(3, 2);
  source.At(1, 0) = {9, 8, 7, 0};  // transparent, colour kept
  source.At(2, 1) = {1, 2, 3, 100};

  const TBitmap copy = StretchTo(source, 3, 2);

  ASSERT_EQ(copy.Width(), 3);
  ASSERT_EQ(copy.Height(), 2);
  EXPECT_NE(copy.Pixels().data(), source.Pixels().data());
  EXPECT_EQ(std::memcmp(copy.Pixels().data(), source.Pixels().data(), 6 * sizeof(TPixel)), 0);
}

TEST(StretchTo, CopiedPixelsAreStoredAsTheyAre) {
  const TBitmap source = RowOf({{9, 8, 7, 0}, {1, 2, 3, 100}});
  // 2 -> 4 copies each pixel twice (DoubleTwo); 1 -> 2 rows copies row 0.
  const TBitmap result = StretchTo(source, 4, 2);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(result.At(0, y), (TPixel{9, 8, 7, 0}));
    EXPECT_EQ(result.At(1, y), (TPixel{9, 8, 7, 0}));
    EXPECT_EQ(result.At(2, y), (TPixel{1, 2, 3, 100}));
    EXPECT_EQ(result.At(3, y), (TPixel{1, 2, 3, 100}));
  }
}

struct EmptyCase {
  std::string name;
  int new_width, new_height, width, height;
};

void PrintTo(const EmptyCase& c, std::ostream* os) {
  *os << c.new_width << "x" << c.new_height;
}

class StretchEmptyTest : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(StretchEmptyTest, GivesAnEmptyBitmapWithoutFailing) {
  const EmptyCase& c = GetParam();
  const TBitmap source = DistinctBitmap(4, 3);
  TBitmap result;
  ASSERT_NO_THROW(result = StretchTo(source, c.new_width, c.new_height));
  EXPECT_TRUE(result.Empty());
  EXPECT_EQ(result.Width(), c.width);
  EXPECT_EQ(result.Height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StretchEmptyTest,
                         ::testing::Values(EmptyCase{"NoWidth", 0, 100, 0, 100},
                                           EmptyCase{"NegativeWidth", -5, 3, 0, 3},
                                           EmptyCase{"NegativeHeight", 4, -1, 4, 0},
                                           EmptyCase{"BothNegative", -1, -1, 0, 0},
                                           EmptyCase{"NoSides", 0, 0, 0, 0}),
                         [](const auto& generated) { return generated.param.name; });

TEST(StretchTo, EmptySourceGivesABlankBitmap) {
  const TBitmap source = NewBlankBitmap(0, 3);
  const TBitmap result = StretchTo(source, 2, 2);
  ASSERT_EQ(result.Width(), 2);
  ASSERT_EQ(result.Height(), 2);
  for (const TPixel& p : result.Pixels()) EXPECT_EQ(p, (TPixel{0, 0, 0, 0}));
}

TEST(StretchTo, MoreThanTheBitmapLimitFails) {
  const TBitmap source = DistinctBitmap(2, 2);
  // 65536 * 32768 = 2^31, one above the limit.
  EXPECT_TRUE(test::FailsWith([&] { (void)StretchTo(source, 65536, 32768); },
                              FailureKind::TooLarge, "bitmap too large"));
}

// ---------------------------------------------------------------------------
// Rows arriving one at a time. The expected image comes from the rules
// themselves, written out pixel by pixel with no plan, no kept rows and no
// shortcut for opaque pixels, so that it shares nothing with the stretch
// but the rules.

struct RuleSample {
  std::int64_t first, second, rest;
};

// s = i W + W div 4, t = s + W div 2; position 0 drops the carry when the
// two remainders make up exactly one source pixel.
RuleSample SampleByRule(std::int64_t i, std::int64_t size, std::int64_t new_size) {
  const std::int64_t s = i * size + size / 4;
  const std::int64_t t = s + size / 2;
  if (i == 0 && (size / 4) % new_size + (size / 2) % new_size == new_size) {
    return {s / new_size, t / new_size - 1, new_size};
  }
  return {s / new_size, t / new_size, t % new_size};
}

bool SmoothByRule(std::int64_t size, std::int64_t new_size) {
  return 2 * size / 3 < new_size && 4 * size / 3 > new_size;
}

enum class RuleState { kNone, kPlain, kMid, kMoreFirst, kMoreSecond };

// The weights of one transition, {1, 0} for a copy, updating the state.
std::pair<int, int> TransitionByRule(const RuleSample& at, bool smooth, std::int64_t new_size,
                                     RuleState& state) {
  if (at.first == at.second) {
    state = RuleState::kPlain;
    return {1, 0};
  }
  if (!smooth) {
    state = RuleState::kMid;
    return {1, 1};
  }
  const bool more_second = at.rest >= new_size / 4;
  if (state == (more_second ? RuleState::kMoreFirst : RuleState::kMoreSecond)) {
    state = RuleState::kMid;
    return {1, 1};
  }
  state = more_second ? RuleState::kMoreSecond : RuleState::kMoreFirst;
  return more_second ? std::pair{1, 3} : std::pair{3, 1};
}

TPixel MixByRule(const TPixel& p0, const TPixel& p1, std::pair<int, int> weights) {
  const int w0 = weights.first;
  const int w1 = weights.second;
  if (w1 == 0) return p0;
  const int n = w0 + w1;
  const int a = w0 * p0.A + w1 * p1.A;
  if (a == 0) return {0, 0, 0, 0};
  auto channel = [&](int k0, int k1) {
    if (a == 255 * n) return static_cast<std::uint8_t>((w0 * k0 + w1 * k1 + n / 2) / n);
    return static_cast<std::uint8_t>((w0 * p0.A * k0 + w1 * p1.A * k1 + a / 2) / a);
  };
  return {channel(p0.B, p1.B), channel(p0.G, p1.G), channel(p0.R, p1.R),
          static_cast<std::uint8_t>(a == 255 * n ? 255 : a / n)};
}

TBitmap StretchByRule(const TBitmap& source, int nw, int nh) {
  const int w = source.Width(), h = source.Height();
  const bool smooth_x = SmoothByRule(w, nw), smooth_y = SmoothByRule(h, nh);
  TBitmap result = NewBlankBitmap(nw, nh);
  RuleState vertical = RuleState::kNone;
  RuleSample previous{-1, -1, 0};
  for (int y = 0; y < nh; ++y) {
    const RuleSample rows = SampleByRule(y, h, nh);
    if (!smooth_y && rows.first == previous.first && rows.second == previous.second) {
      for (int x = 0; x < nw; ++x) result.At(x, y) = result.At(x, y - 1);
      continue;
    }
    previous = rows;
    const int r1 = static_cast<int>(rows.first), r2 = static_cast<int>(rows.second);
    RuleState horizontal = RuleState::kNone;
    RuleState vertical_after = RuleState::kPlain;
    for (int x = 0; x < nw; ++x) {
      const RuleSample cols = SampleByRule(x, w, nw);
      const int c1 = static_cast<int>(cols.first), c2 = static_cast<int>(cols.second);
      RuleState for_upper = horizontal;
      const TPixel upper = MixByRule(source.At(c1, r1), source.At(c2, r1),
                                     TransitionByRule(cols, smooth_x, nw, for_upper));
      const TPixel lower = MixByRule(source.At(c1, r2), source.At(c2, r2),
                                     TransitionByRule(cols, smooth_x, nw, horizontal));
      vertical_after = vertical;
      result.At(x, y) = r1 == r2 ? upper
                                 : MixByRule(upper, lower,
                                             TransitionByRule(rows, smooth_y, nh, vertical_after));
    }
    vertical = r1 == r2 ? RuleState::kPlain : vertical_after;
  }
  return result;
}

// Rows of different kinds, so that both opaque and alpha-weighted mixes
// happen, inside a row and between rows: opaque rows, opaque rows with a
// few partial pixels, rows of random alpha (transparent ones keeping a
// colour), and rows nearly all transparent.
TBitmap RandomBitmap(int w, int h, bool opaque_only, std::uint32_t seed) {
  std::mt19937 random(seed);
  auto byte = [&random] { return static_cast<std::uint8_t>(random() & 255); };
  TBitmap b = NewBlankBitmap(w, h);
  for (int y = 0; y < h; ++y) {
    const int kind = opaque_only ? 0 : static_cast<int>(random() % 5);
    for (int x = 0; x < w; ++x) {
      TPixel p{byte(), byte(), byte(), 255};
      const std::uint32_t roll = random() % 8;
      if (kind == 2 && roll == 0) p.A = byte();
      if (kind == 3) p.A = roll < 2 ? 255 : roll < 4 ? 0 : byte();
      if (kind == 4 && roll != 0) p = {0, 0, 0, 0};
      b.At(x, y) = p;
    }
  }
  return b;
}

::testing::AssertionResult SamePixels(const TBitmap& got, const TBitmap& want) {
  if (got.Width() != want.Width() || got.Height() != want.Height()) {
    return ::testing::AssertionFailure() << "size " << got.Width() << "x" << got.Height()
                                         << ", wanted " << want.Width() << "x" << want.Height();
  }
  for (int y = 0; y < want.Height(); ++y) {
    for (int x = 0; x < want.Width(); ++x) {
      const TPixel g = got.At(x, y), e = want.At(x, y);
      if (!(g == e)) {
        return ::testing::AssertionFailure()
               << "at " << x << "," << y << ": got (" << int(g.B) << "," << int(g.G) << ","
               << int(g.R) << "," << int(g.A) << "), wanted (" << int(e.B) << "," << int(e.G)
               << "," << int(e.R) << "," << int(e.A) << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct StreamCase {
  std::string name;
  int width, height, new_width, new_height;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreamCases[] = {
    {"DownToOneRow", 37, 3000, 5, 1},
    {"DownToOneColumn", 3000, 7, 1, 3},
    {"DownByLargeFactors", 900, 800, 7, 9},
    {"DownToOnePixel", 61, 53, 1, 1},
    {"UpFromOnePixel", 1, 1, 9, 13},
    {"Up", 7, 5, 23, 17},
    {"UpOneRowToMany", 6, 1, 11, 40},
    {"SmoothJustAboveTwoThirds", 30, 30, 21, 21},
    {"SmoothJustBelowFourThirds", 30, 30, 39, 39},
    {"NotSmoothAtTwoThirds", 30, 30, 20, 20},
    {"NotSmoothAtFourThirds", 30, 30, 40, 40},
    {"SmoothDownAndUp", 40, 41, 31, 50},
    {"SameHeightOtherWidth", 31, 17, 45, 17},
    {"SameWidthOtherHeight", 17, 31, 17, 45},
    {"SameWidthSmoothHeight", 13, 60, 13, 47},
    {"OddSizes", 101, 97, 53, 71},
    {"OddSizesUp", 13, 11, 29, 23},
};

class RowStretcherTest : public ::testing::TestWithParam<std::tuple<StreamCase, bool>> {};

// Rows are pushed from one buffer that is overwritten after each push, as a
// decoder reuses its batch; a result row must be emitted by the push of the
// last source row it samples, and not before.
TEST_P(RowStretcherTest, EmitsTheRuleImageRowByRowAsSoonAsKnown) {
  const auto& c = std::get<0>(GetParam());
  const bool opaque_only = std::get<1>(GetParam());
  const TBitmap source = RandomBitmap(c.width, c.height, opaque_only, 7);
  const TBitmap expected = StretchByRule(source, c.new_width, c.new_height);

  RowStretcher stretcher(c.width, c.height, c.new_width, c.new_height);
  TBitmap got = NewBlankBitmap(c.new_width, c.new_height);
  std::vector<TPixel> row(static_cast<std::size_t>(c.width));
  std::int32_t emitted = 0;
  for (int y = 0; y < c.height; ++y) {
    std::memcpy(row.data(), source.Row(y), row.size() * sizeof(TPixel));
    stretcher.Push(row.data(), [&](const TPixel* result_row, std::int32_t to) {
      ASSERT_EQ(to, emitted) << "rows out of order";
      ASSERT_LT(to, c.new_height);
      EXPECT_EQ(SampleByRule(to, c.height, c.new_height).second, y) << "row " << to;
      std::memcpy(got.Row(to), result_row, static_cast<std::size_t>(c.new_width) * sizeof(TPixel));
      ++emitted;
    });
    std::fill(row.begin(), row.end(), TPixel{1, 2, 3, 4});
  }

  EXPECT_EQ(emitted, c.new_height);
  EXPECT_TRUE(SamePixels(got, expected));
  EXPECT_TRUE(SamePixels(StretchTo(source, c.new_width, c.new_height), expected));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RowStretcherTest,
                         ::testing::Combine(::testing::ValuesIn(kStreamCases), ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param).name +
                                  (std::get<1>(p.param) ? "_Opaque" : "_Alpha");
                         });

// Whatever the sizes, no more than the two rows one result row samples are
// held, and only rows some result samples are stretched across.
TEST(RowStretcher, KeepsAtMostTwoRowsAndStretchesOnlySampledOnes) {
  struct Case {
    int height, new_height;
  };
  for (const Case c : {Case{20000, 3}, Case{20000, 1}, Case{3, 20000}, Case{20000, 19999},
                       Case{20000, 7001}}) {
    SCOPED_TRACE(std::to_string(c.height) + " -> " + std::to_string(c.new_height));
    std::set<std::int64_t> sampled;
    for (int y = 0; y < c.new_height; ++y) {
      const RuleSample rows = SampleByRule(y, c.height, c.new_height);
      sampled.insert(rows.first);
      sampled.insert(rows.second);
    }
    const TBitmap source = RandomBitmap(2, c.height, false, 3);
    RowStretcher stretcher(2, c.height, 3, c.new_height);
    std::int32_t most_kept = 0;
    for (int y = 0; y < c.height; ++y) {
      stretcher.Push(source.Row(y), [](const TPixel*, std::int32_t) {});
      most_kept = std::max(most_kept, stretcher.KeptRows());
    }
    EXPECT_LE(most_kept, 2);
    EXPECT_EQ(stretcher.KeptRows(), 0);
    EXPECT_EQ(stretcher.StretchedRows(), static_cast<std::int64_t>(sampled.size()));
  }
}

TEST(RowStretcher, RefusesARowBeyondTheHeightAndSidesBelowOne) {
  const TPixel row[2] = {{1, 2, 3, 255}, {4, 5, 6, 255}};
  RowStretcher stretcher(2, 1, 3, 2);
  int emitted = 0;
  stretcher.Push(row, [&emitted](const TPixel*, std::int32_t) { ++emitted; });
  EXPECT_EQ(emitted, 2);
  EXPECT_THROW(stretcher.Push(row, [](const TPixel*, std::int32_t) {}), InternalError);
  EXPECT_THROW(RowStretcher(0, 1, 1, 1), InternalError);
  EXPECT_THROW(RowStretcher(1, 1, 1, 0), InternalError);
}

// An image handed over as a decoder hands it: in batches it fills to the
// brim or only in part, or made whole and adopted. Whichever way, the
// stretched result is the whole-bitmap stretch's.
enum class Feed { kFullBatches, kUnevenBatches, kAdopted };

struct SinkCase {
  std::string name;
  int width, height, new_width, new_height;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

const SinkCase kSinkCases[] = {
    {"NarrowerOnly", 301, 40, 97, 40},
    {"ShorterOnly", 40, 301, 40, 97},
    {"BothByLargeFactors", 1260, 1665, 38, 50},
    {"BothBySmallFactors", 100, 90, 93, 84},
    {"OddSizes", 101, 97, 53, 71},
    {"ToOnePixel", 513, 257, 1, 1},
    {"ManyBatches", 1200, 700, 601, 350},
    {"RowsWiderThanABatch", 300000, 3, 7, 2},
};

class StretchedBitmapTest : public ::testing::TestWithParam<std::tuple<SinkCase, Feed>> {};

TEST_P(StretchedBitmapTest, GivesTheWholeBitmapStretch) {
  const auto& c = std::get<0>(GetParam());
  const Feed feed = std::get<1>(GetParam());
  TBitmap source = RandomBitmap(c.width, c.height, false, 11);
  const TBitmap expected = StretchByRule(source, c.new_width, c.new_height);
  ASSERT_TRUE(SamePixels(StretchTo(source, c.new_width, c.new_height), expected));

  StretchedBitmap sink(c.width, c.height, c.new_width, c.new_height);
  if (feed == Feed::kAdopted) {
    ASSERT_TRUE(sink.Adopt(source));
  } else {
    sink.Start(c.width, c.height);
    const std::size_t width = static_cast<std::size_t>(c.width);
    int y = 0;
    for (int piece = 1; y < c.height; ++piece) {
      const RowBatch room = sink.Buffer();
      ASSERT_GE(room.rows, 1);
      ASSERT_LE(room.rows, c.height - y);
      const int rows = feed == Feed::kFullBatches ? room.rows : std::min(room.rows, piece % 3 + 1);
      std::memcpy(room.pixels, source.Row(y), static_cast<std::size_t>(rows) * width * sizeof(TPixel));
      sink.Commit(rows);
      // A decoder writes its next rows over the batch it just handed on.
      std::fill(room.pixels, room.pixels + static_cast<std::size_t>(room.rows) * width,
                TPixel{1, 2, 3, 4});
      y += rows;
    }
  }
  EXPECT_TRUE(SamePixels(sink.Take(), expected));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StretchedBitmapTest,
                         ::testing::Combine(::testing::ValuesIn(kSinkCases),
                                            ::testing::Values(Feed::kFullBatches,
                                                              Feed::kUnevenBatches,
                                                              Feed::kAdopted)),
                         [](const auto& p) {
                           const Feed feed = std::get<1>(p.param);
                           return std::get<0>(p.param).name +
                                  (feed == Feed::kFullBatches     ? "_FullBatches"
                                   : feed == Feed::kUnevenBatches ? "_UnevenBatches"
                                                                  : "_Adopted");
                         });

TEST(StretchedBitmap, RefusesAnotherSizeAndAnUnfinishedImage) {
  EXPECT_THROW(StretchedBitmap(0, 1, 1, 1), InternalError);
  EXPECT_THROW(StretchedBitmap(2, 2, 1, 0), InternalError);
  StretchedBitmap other(4, 3, 2, 2);
  EXPECT_THROW(other.Start(4, 4), InternalError);

  constexpr TPixel kGrey{90, 90, 90, 255};
  StretchedBitmap sink(4, 3, 2, 2);
  sink.Start(4, 3);
  for (int given = 0; given < 3; ++given) {
    EXPECT_THROW(static_cast<void>(sink.Take()), InternalError) << given << " rows given";
    const RowBatch room = sink.Buffer();
    std::fill(room.pixels, room.pixels + 4, kGrey);
    sink.Commit(1);
  }
  const TBitmap result = sink.Take();
  ASSERT_EQ(result.Width(), 2);
  ASSERT_EQ(result.Height(), 2);
  for (const TPixel& p : result.Pixels()) EXPECT_EQ(p, kGrey);
}

}  // namespace
}  // namespace qim

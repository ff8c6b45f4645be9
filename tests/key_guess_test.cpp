// PNG_TO_JPG flattening a large PNG before its key colour is known: the
// guess, and the second pass where it was wrong, give the bytes and
// statuses of the job that knew the key from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"
#include "tests/test_support.h"
#include "tests/whole_jobs.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;
// Each way of finding the key colour, under the plain tuning and the one
// with every helper.
std::vector<Tuning> KeyTunings(std::initializer_list<KeyColourWay> ways) {
  std::vector<Tuning> tunings;
  for (const KeyColourWay way : ways)
    for (Tuning tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      tuning.key_colour = way;
      tunings.push_back(tuning);
    }
  return tunings;
}

constexpr std::initializer_list<KeyColourWay> kGuesses = {KeyColourWay::kGuessWithSearch,
                                                          KeyColourWay::kGuess};

// Where a copy of the key colour (or a near one) is put besides the
// bottom-left pixel.
struct Placement {
  std::uint32_t x, y;  // y counted from the bottom when from_bottom
  bool from_bottom;
  TPixel colour;
};

struct KeyCase {
  const char* name;
  TPixel key;
  std::vector<Placement> elsewhere;
};

// B, G, R, A rows of a smooth, mostly opaque image whose colours are never
// (10, 20, 30) or white, with the key at the bottom left.
ByteVec Pixels(std::uint32_t w, std::uint32_t h, const KeyCase& c) {
  std::vector<TPixel> pixels(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto a = static_cast<std::uint8_t>(x % 97 == 3 ? (x + y) % 255 : 255);
      pixels[std::size_t{y} * w + x] = TPixel{static_cast<std::uint8_t>(40 + (x + y) % 200),
                                              static_cast<std::uint8_t>((x * y) >> 6),
                                              static_cast<std::uint8_t>(x ^ y), a};
    }
  for (const Placement& p : c.elsewhere)
    pixels[std::size_t{p.from_bottom ? h - 1 - p.y : p.y} * w + p.x] = p.colour;
  pixels[std::size_t{h - 1} * w] = c.key;
  ByteVec bgra;
  for (const TPixel& p : pixels) bgra.insert(bgra.end(), {p.B, p.G, p.R, p.A});
  return bgra;
}

constexpr TPixel kOpaque{10, 20, 30, 255};
constexpr TPixel kHalf{10, 20, 30, 128};
constexpr TPixel kClear{10, 20, 30, 0};
constexpr TPixel kWhite{255, 255, 255, 255};

const KeyCase kCases[] = {
    {"opaque key also in the first row", kOpaque, {{5, 0, false, kOpaque}}},
    {"opaque key also in the row above the last only", kOpaque, {{7, 1, true, kOpaque}}},
    {"opaque key nowhere else", kOpaque, {}},
    {"half transparent key also in the first row", kHalf, {{5, 0, false, kHalf}}},
    {"key colour elsewhere only with another alpha", kOpaque, {{5, 0, false, {10, 20, 30, 200}}}},
    {"white key also in the first row", kWhite, {{5, 0, false, kWhite}}},
    {"half transparent white key also in the first row",
     {255, 255, 255, 90},
     {{5, 0, false, {255, 255, 255, 90}}}},
    {"transparent key among other transparent pixels", kClear, {{5, 0, false, {1, 2, 3, 0}}}},
};

// 1000 pixels wide, so that a slot of the two-thread ring holds 262 rows
// and the key colour is settled in the second batch either way.
constexpr std::uint32_t kWidth = 1000;
constexpr std::uint32_t kHeight = 300;

// Each case, stored plain and Adam7-interlaced.
std::vector<std::pair<const KeyCase&, bool>> AsStoredEitherWay() {
  std::vector<std::pair<const KeyCase&, bool>> cases;
  for (const KeyCase& c : kCases)
    for (const bool interlaced : {false, true}) cases.emplace_back(c, interlaced);
  return cases;
}

TEST(KeyGuess, EveryGuessFlattensAsTheKnownKey) {
  for (const auto& [c, interlaced] : AsStoredEitherWay()) {
    SCOPED_TRACE(std::string(c.name) + (interlaced ? ", interlaced" : ""));
    const ByteVec png = test::MakeRgbaPng(kWidth, kHeight, Pixels(kWidth, kHeight, c), interlaced);
    const PngToJpgOutcome expected = test::WholeFlatten("key.png", png);
    ASSERT_EQ(expected.status, PngToJpgStatus::Written);
    for (const Tuning& tuning : KeyTunings({KeyColourWay::kGuessWithSearch, KeyColourWay::kGuess,
                                            KeyColourWay::kSearchFirst})) {
      SCOPED_TRACE(test::Describe(tuning));
      const PngToJpgOutcome got = FlattenedJpeg("key.png", png, Limits(kMaxBitmapPixels, tuning), 0);
      EXPECT_EQ(got.status, PngToJpgStatus::Written);
      EXPECT_TRUE(got.jpeg == expected.jpeg);
    }
  }
}

// A guess that holds saves the pass the search would take: the steps say
// how many passes ran.
TEST(KeyGuess, ARightGuessTakesOnePass) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    const ByteVec png =
        test::MakeRgbaPng(kWidth, kHeight, Pixels(kWidth, kHeight, kCases[2]), interlaced);
    struct Case {
      KeyColourWay way;
      int key_searches;
      int helper_threads;
    } const cases[] = {{KeyColourWay::kGuess, 0, 0},
                       {KeyColourWay::kGuessWithSearch, 1, 1},
                       {KeyColourWay::kSearchFirst, 1, 0}};
    for (const Case& c : cases) {
      Tuning tuning = test::PlainTuning();
      tuning.key_colour = c.way;
      PathsTaken paths;
      tuning.paths = &paths;
      SCOPED_TRACE(test::Describe(tuning));
      EXPECT_EQ(FlattenedJpeg("key.png", png, Limits(kMaxBitmapPixels, tuning), 0).status,
                PngToJpgStatus::Written);
      EXPECT_EQ(paths.row_passes, 1);
      EXPECT_EQ(paths.key_searches, c.key_searches);
      EXPECT_EQ(paths.helper_threads, c.helper_threads);
    }
  }
}

// A translucent key that appears nowhere else needs no second pass.
TEST(KeyGuess, AUniqueTranslucentKeyTakesOnePass) {
  constexpr TPixel kKey{10, 20, 30, 128};
  ByteVec bgra;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Every pixel a colour of its own, never the key's.
      const std::uint32_t i = y * kWidth + x + 1;
      bgra.insert(bgra.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(128 + (i >> 16)), 255});
    }
  std::copy_n(&kKey.B, 4, &bgra[std::size_t{kHeight - 1} * kWidth * 4]);
  const ByteVec png = test::MakeRgbaPng(kWidth, kHeight, bgra);
  const PngToJpgOutcome expected = test::WholeFlatten("key.png", png);
  Tuning tuning = test::PlainTuning();
  tuning.key_colour = KeyColourWay::kGuess;
  PathsTaken paths;
  tuning.paths = &paths;
  const PngToJpgOutcome got = FlattenedJpeg("key.png", png, Limits(kMaxBitmapPixels, tuning), 0);
  EXPECT_EQ(got.status, PngToJpgStatus::Written);
  EXPECT_TRUE(got.jpeg == expected.jpeg);
  EXPECT_EQ(paths.row_passes, 1);
}

// The first case's image with its Adler-32 broken, so that it fails only
// after its last row, when the second pass has been asked for.
ByteVec FailingAfterItsLastRow(std::uint32_t w, std::uint32_t h) {
  ByteVec rows;
  const ByteVec bgra = Pixels(w, h, kCases[0]);
  for (std::uint32_t y = 0; y < h; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
      rows.insert(rows.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  ByteVec stream = test::Zlib(rows);
  stream.back() ^= 0x01;
  ByteVec ihdr;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  test::AppendChunk(png, "IHDR", ihdr);
  test::AppendChunk(png, "IDAT", stream);
  test::AppendChunk(png, "IEND", {});
  return png;
}

TEST(KeyGuess, OriginFailingAfterAWrongGuessDoesNotLoad) {
  const ByteVec png = FailingAfterItsLastRow(kWidth, kHeight);
  for (const Tuning& tuning : KeyTunings(kGuesses)) {
    SCOPED_TRACE(test::Describe(tuning));
    const PngToJpgOutcome got = FlattenedJpeg("late.png", png, Limits(kMaxBitmapPixels, tuning), 0);
    EXPECT_EQ(got.status, PngToJpgStatus::OriginNotLoaded);
    EXPECT_TRUE(got.jpeg.empty());
  }
}

// zlib's judging of the image data runs once for both passes: the second
// pass is ruled on by the judge the first one started.
TEST(KeyGuess, OneJudgingServesBothPasses) {
  Tuning tuning = test::HelpedTuning();
  tuning.key_colour = KeyColourWay::kGuess;
  const ByteVec good = test::MakeRgbaPng(kWidth, kHeight, Pixels(kWidth, kHeight, kCases[0]));
  const PngToJpgOutcome expected = test::WholeFlatten("key.png", good);
  ASSERT_EQ(expected.status, PngToJpgStatus::Written);
  const ByteVec late = FailingAfterItsLastRow(kWidth, kHeight);
  for (const bool overlap : {false, true}) {
    tuning.overlap = overlap;
    PathsTaken paths;
    tuning.paths = &paths;
    const PngToJpgOutcome got = FlattenedJpeg("key.png", good, Limits(kMaxBitmapPixels, tuning), 0);
    EXPECT_EQ(got.status, PngToJpgStatus::Written);
    EXPECT_TRUE(got.jpeg == expected.jpeg);
    // The guess was wrong, so the rows ran twice, under one judge.
    EXPECT_EQ(paths.row_passes, 2);
    EXPECT_EQ(paths.key_searches, 0);
    tuning.paths = nullptr;
    EXPECT_EQ(FlattenedJpeg("late.png", late, Limits(kMaxBitmapPixels, tuning), 0).status,
              PngToJpgStatus::OriginNotLoaded);
  }
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Over a megapixel, so that the file job streams: the first output file is
// dropped without a trace, and the steps keep their order.
TEST(KeyGuess, FileJobsAfterAWrongGuess) {
  constexpr std::uint32_t w = 1100, h = 1000;
  const test::TempDir dir;
  const ByteVec good = test::MakeRgbaPng(w, h, Pixels(w, h, kCases[0]));
  test::WriteFile(dir / "good.png", good);
  test::WriteFile(dir / "late.png", FailingAfterItsLastRow(w, h));
  fs::create_directory(dir / "out");
  const PngToJpgOutcome expected = test::WholeFlatten("good.png", good);
  ASSERT_EQ(expected.status, PngToJpgStatus::Written);
  struct Case {
    const char* origin;
    const char* destination;
    PngToJpgStatus status;
  } const cases[] = {
      {"good.png", "out/result.jpg", PngToJpgStatus::Written},
      {"good.png", "nowhere/result.jpg", PngToJpgStatus::DestinationFolderMissing},
      {"late.png", "out/result.jpg", PngToJpgStatus::OriginNotLoaded},
      {"late.png", "nowhere/result.jpg", PngToJpgStatus::OriginNotLoaded},
  };
  for (const Tuning& tuning : KeyTunings(kGuesses)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.origin << " to " << c.destination << ", "
                                      << test::Describe(tuning));
      TPng_To_Jpg job;
      job.OriginFile = dir / c.origin;
      job.DestinationFile = dir / c.destination;
      EXPECT_EQ(job.Execute(tuning), StatusValue(c.status));
      if (c.status == PngToJpgStatus::Written) {
        EXPECT_TRUE(test::ReadFile(dir / "out" / "result.jpg") == expected.jpeg);
        fs::remove(dir / "out" / "result.jpg");
      }
      EXPECT_TRUE(Listing(dir / "out").empty());
    }
  }
}

}  // namespace
}  // namespace qim

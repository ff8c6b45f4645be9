// Both commands, streaming, against the same jobs done on whole bitmaps the
// way the tool worked before its rows streamed: load the image whole,
// stretch, draw, flatten and encode whole. Every file of the fixtures and
// both conformance suites, several qualities and heights, marks larger than
// the origin, on one thread and on two: the JPEG bytes and the statuses must
// be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/draw.h"
#include "raster/stretch.h"
#include "tests/test_support.h"
#include "tests/whole_jobs.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::LoadWhole;
using test::WholeFlatten;
using test::WholeWatermark;

// A mark with transparent parts, partial alpha and its key colour (the
// bottom-left one) elsewhere too.
TBitmap TestMark(std::int32_t width, std::int32_t height) {
  // Both sides must be at least 1, or the two key pixels set at the end would lie outside the
  // bitmap.
  TBitmap mark = NewBlankBitmap(width, height);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      const auto v = static_cast<std::uint8_t>(x * 37 + y * 11);
      // The | 1 keeps a computed alpha from being 0, so only the (x + y) % 5 rule makes a pixel
      // transparent. At (2, 0) v is 74 and alpha 75; at (0, 1) alpha is 255.
      const std::uint8_t alpha = (x + y) % 5 == 0 ? 0 : (x % 3 == 0 ? 255 : static_cast<std::uint8_t>(v | 1));
      mark.At(x, y) = alpha == 0 ? TPixel{0, 0, 0, 0} : TPixel{v, static_cast<std::uint8_t>(255 - v), 40, alpha};
    }
  // Set after the pattern so that it can't be overwritten. In the 7x5 mark the key colour lands on
  // (0, 4) and (3, 2).
  mark.At(0, height - 1) = {10, 20, 30, 255};
  mark.At(width / 2, height / 2) = {10, 20, 30, 255};
  return mark;
}

struct Folder {
  std::string name;
  fs::path path;
};

// GoogleTest finds this by its name and argument type and prints the folder's name for a
// parameter.
void PrintTo(const Folder& folder, std::ostream* os) { *os << folder.name; }

// Runs while the tests are being registered, before any test body. Files lying directly in the
// fixtures folder are passed over; only its subfolders become parameters.
std::vector<Folder> Folders() {
  std::vector<Folder> folders;
  for (const auto& entry : fs::directory_iterator(test::SourceDir() / "tests" / "fixtures"))
    if (entry.is_directory()) folders.push_back({"fixtures_" + entry.path().filename().string(), entry.path()});
  folders.push_back({"pngsuite", test::SharedTestData() / "pngsuite"});
  for (const char* group : {"g", "q", "b"})
    folders.push_back({std::string("bmpsuite_") + group, test::SharedTestData() / "bmpsuite" / group});
  // Directory iteration has no fixed order, so sorting keeps the parameter order the same from run
  // to run.
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
  return folders;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  // A missing folder gives an empty list instead of an exception, and the test then reports the
  // path.
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // The order also decides which tuning a watermark job runs with, as the test alternates by a
  // running index.
  std::sort(files.begin(), files.end());
  return files;
}

class StreamingParity : public ::testing::TestWithParam<Folder> {};

TEST_P(StreamingParity, SameBytesAndStatusesAsWholeBitmaps) {
  const std::vector<fs::path> files = FilesIn(GetParam().path);
  // Without this an empty or missing folder would pass with nothing compared.
  ASSERT_FALSE(files.empty()) << GetParam().path;
  const TBitmap small_mark = TestMark(7, 5);
  // Not reset for each file. Seven jobs to a file is an odd number, so a job that runs with the
  // plain tuning for one file runs with the helped one for the next.
  int index = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::vector<std::uint8_t> data = test::ReadFile(file);
    const std::string name = file.filename().string();

    // One whole-bitmap result serves as the reference for all four streamed runs: two tunings,
    // each with two limits for keeping the image whole.
    const PngToJpgOutcome flat = WholeFlatten(name, data);
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      for (const std::uint64_t kept_whole : {std::uint64_t{0}, kKeptWholePixels}) {
        const PngToJpgOutcome got = FlattenedJpeg(name, data, Limits(kMaxBitmapPixels, tuning), kept_whole);
        EXPECT_EQ(got.status, flat.status) << "PNG_TO_JPG, kept whole up to " << kept_whole;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print the contents of two JPEGs.
        EXPECT_TRUE(got.jpeg == flat.jpeg) << "PNG_TO_JPG bytes differ, kept whole up to " << kept_whole;
      }
    }

    const std::optional<TBitmap> origin = LoadWhole(name, data);
    // A file that doesn't load still goes through every job, with 8 as its assumed side, because
    // the failure statuses have to agree too.
    const std::int32_t height = origin ? origin->Height() : 8;
    const std::int32_t width = origin ? origin->Width() : 8;
    struct Job {
      std::int32_t target_height;
      std::uint8_t quality;
      bool large_mark;
    };
    // Heights follow the origin: for 32 rows they include 32, 17, 67 and 11. The + 1 after each
    // division keeps the result above 0 even for an origin one row high.
    const Job jobs[] = {
        {0, 85, false},       {1, 50, false},          {height, 100, false},
        {height / 2 + 1, 75, false}, {2 * height + 3, 90, false}, {0, 60, true},
        {height / 3 + 1, 95, true},
    };
    for (const Job& job : jobs) {
      // The large mark exceeds the origin on both sides: 26x17 for an 8x8 origin. The small one is
      // cloned because later jobs and files use it again.
      const TBitmap mark = job.large_mark ? TestMark(3 * width + 2, 2 * height + 1) : small_mark.Clone();
      const WatermarkOutcome expected = WholeWatermark(name, data, mark, job.target_height, job.quality);
      const Tuning tuning = (index++ % 2 == 0) ? test::PlainTuning() : test::HelpedTuning();
      const WatermarkOutcome got =
          WatermarkedJpeg(name, data, mark.Clone(), job.target_height, job.quality,
                          Limits(kMaxBitmapPixels, tuning));
      EXPECT_EQ(got.status, expected.status)
          << "WATERMARK H=" << job.target_height << " Q=" << int{job.quality};
      EXPECT_TRUE(got.jpeg == expected.jpeg)
          << "WATERMARK bytes differ, H=" << job.target_height << " Q=" << int{job.quality};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, StreamingParity, ::testing::ValuesIn(Folders()),
                         [](const ::testing::TestParamInfo<Folder>& param) {
                           // GoogleTest accepts only letters, digits and underscores here. The
                           // cast to unsigned char matters because isalnum is undefined for
                           // negative values.
                           std::string n = param.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Images whose bottom-left colour occurs elsewhere: opaque, partly and fully
// transparent keys, and an all-transparent image.
TEST(StreamingKeyColour, BottomLeftColourElsewhereFlattensAsWhole) {
  struct Case {
    const char* name;
    TPixel key;
  };
  const Case cases[] = {
      {"opaque key", {10, 20, 30, 255}},
      {"partly transparent key", {10, 20, 30, 128}},
      {"transparent key", {10, 20, 30, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t w = 19, h = 23;
    std::vector<std::uint8_t> bgra;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        TPixel p{static_cast<std::uint8_t>(x * 13), static_cast<std::uint8_t>(y * 7), 99,
                 static_cast<std::uint8_t>(x % 4 == 0 ? 255 : 60 + x)};
        // The scattered rule alone would miss the bottom-left pixel: at (0, 22) the remainder is
        // 4, hence the second condition. The other pixels have 99 in the third channel where the
        // key has 30, so the key colour occurs only where it is put here.
        if ((x * 7 + y) % 9 == 0 || (x == 0 && y == h - 1)) p = c.key;
        bgra.insert(bgra.end(), {p.B, p.G, p.R, p.A});
      }
    const std::vector<std::uint8_t> png = test::MakeRgbaPng(w, h, bgra);
    const PngToJpgOutcome expected = WholeFlatten("key.png", png);
    // Makes sure there is a real JPEG to compare with; two failed outcomes could otherwise match.
    ASSERT_EQ(expected.status, PngToJpgStatus::Written);
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      for (const std::uint64_t kept_whole : {std::uint64_t{0}, kKeptWholePixels}) {
        const PngToJpgOutcome got = FlattenedJpeg("key.png", png, Limits(kMaxBitmapPixels, tuning), kept_whole);
        EXPECT_EQ(got.status, PngToJpgStatus::Written);
        EXPECT_TRUE(got.jpeg == expected.jpeg);
      }
    }
  }
  // Every pixel transparent, with colours: drawn as opaque, so all white.
  std::vector<std::uint8_t> clear;
  for (int i = 0; i < 5 * 4; ++i) clear.insert(clear.end(), {static_cast<std::uint8_t>(i), 50, 60, 0});
  const std::vector<std::uint8_t> png = test::MakeRgbaPng(5, 4, clear);
  const PngToJpgOutcome expected = WholeFlatten("clear.png", png);
  // The first call sets the keep-whole limit to 0, the second leaves it and the limits at their
  // defaults; both must give the reference bytes.
  EXPECT_TRUE(FlattenedJpeg("clear.png", png, {}, 0).jpeg == expected.jpeg);
  EXPECT_TRUE(FlattenedJpeg("clear.png", png).jpeg == expected.jpeg);
}

}  // namespace
}  // namespace qim

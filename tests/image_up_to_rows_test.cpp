// An image read up to its first row, against the loader decoding the same
// bytes into a sink that records what it is told: the size comes before any
// row and is the one the loader starts with, a file fails up front exactly
// when the loader fails before its first row, and the rows that follow are
// the loader's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/pipeline/row_sink.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

// The loader's rows with the size it started with, if it got that far.
class StartRecorded final : public RowSink {
 public:
  void Start(std::int32_t width, std::int32_t height) override {
    started_ = ImageSize{width, height};
    rows_.Start(width, height);
  }
  RowBatch Buffer() override { return rows_.Buffer(); }
  void Commit(std::int32_t rows) override { rows_.Commit(rows); }
  bool Adopt(TBitmap& whole) override {
    started_ = ImageSize{whole.Width(), whole.Height()};
    return rows_.Adopt(whole);
  }
  [[nodiscard]] const std::optional<ImageSize>& started() const { return started_; }
  [[nodiscard]] TBitmap Take() { return rows_.Take(); }

 private:
  std::optional<ImageSize> started_;
  CollectedBitmap rows_;
};

struct Decoded {
  std::optional<ImageSize> started;  // the size before the first row
  bool loaded = false;
  TBitmap image;
};

Decoded ByTheLoader(const ImageFormat& format, Bytes data) {
  Decoded decoded;
  StartRecorded sink;
  try {
    DecodeImageRows(format, data, sink);
    decoded.loaded = true;
  } catch (const std::exception&) {
  }
  decoded.started = sink.started();
  if (decoded.loaded) decoded.image = sink.Take();
  return decoded;
}

Decoded UpToRowsFirst(const ImageFormat& format, Bytes data) {
  Decoded decoded;
  std::optional<ImageUpToRows> image;
  try {
    image.emplace(format, data);
  } catch (const std::exception&) {
    return decoded;
  }
  decoded.started = image->size();
  CollectedBitmap rows;
  try {
    image->DecodeRows(rows);
    decoded.loaded = true;
  } catch (const std::exception&) {
  }
  if (decoded.loaded) decoded.image = rows.Take();
  return decoded;
}

bool SameSize(const std::optional<ImageSize>& a, const std::optional<ImageSize>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->width == b->width && a->height == b->height;
}

bool SamePixels(const TBitmap& a, const TBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  const auto pa = a.Pixels();
  const auto pb = b.Pixels();
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> data;
};

// A 3 x 2 PNG whose rows all inflate; only the stream's checksum, checked
// after them, is wrong.
std::vector<std::uint8_t> PngFailingAtItsEnd() {
  std::vector<std::uint8_t> stream = test::Zlib({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  stream.back() ^= 0x01;
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  test::AppendChunk(png, "IHDR", {0, 0, 0, 3, 0, 0, 0, 2, 8, 2, 0, 0, 0});
  test::AppendChunk(png, "IDAT", stream);
  test::AppendChunk(png, "IEND", {});
  return png;
}

// JPEG and PNG read their header alone; BMP and GIF stand for the formats
// that are decoded whole. The folders, and each file cut to half its
// length, hold files that load and files that fail in their header, in
// their rows or at their end.
std::vector<Case> Cases() {
  std::vector<Case> cases{{"checksum.png", PngFailingAtItsEnd()}};
  for (const fs::path& folder :
       {test::Fixture("jpeg"), test::Fixture("jpeg-scans"), test::Fixture("bmp"),
        test::Fixture("gif"), test::SharedTestData() / "pngsuite",
        test::SharedTestData() / "bmpsuite" / "b", test::SharedTestData() / "bmpsuite" / "g",
        test::SharedTestData() / "peer"}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::vector<std::uint8_t> data = test::ReadFile(entry.path());
      const std::string name = entry.path().filename().string();
      cases.push_back({name + " cut to half", {data.begin(), data.begin() + data.size() / 2}});
      cases.push_back({name, std::move(data)});
    }
  }
  return cases;
}

TEST(ImageUpToRows, SizeFailuresAndRowsAreTheLoaders) {
  int files = 0, failing_up_front = 0, failing_in_rows = 0;
  for (const Case& c : Cases()) {
    // The name lends only its extension.
    const std::string name = c.name.substr(0, c.name.find(' '));
    const ImageFormat* format = ChooseFormat(name, c.data);
    if (format == nullptr || format->decode == nullptr) continue;
    SCOPED_TRACE(c.name);
    ++files;
    const Decoded expected = ByTheLoader(*format, c.data);
    const Decoded got = UpToRowsFirst(*format, c.data);
    EXPECT_TRUE(SameSize(got.started, expected.started));
    EXPECT_EQ(got.loaded, expected.loaded);
    if (got.loaded && expected.loaded) {
      EXPECT_TRUE(SamePixels(got.image, expected.image));
    }
    if (!expected.started) ++failing_up_front;
    if (expected.started && !expected.loaded) ++failing_in_rows;
  }
  // Without both kinds of failure the comparison would mean little.
  EXPECT_GT(files, 100);
  EXPECT_GT(failing_up_front, 0);
  EXPECT_GT(failing_in_rows, 0);
}

}  // namespace
}  // namespace qim

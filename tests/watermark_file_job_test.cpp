// WATERMARK on origins large enough to be read from their file a piece at a
// time: the same JPEG bytes and statuses as the job over the whole bytes in
// memory, and an origin that changes during the job fails as one that does
// not load, leaving the destination as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;

// Past what WATERMARK reads whole.
constexpr std::size_t kLargeFile = std::size_t{4} << 20;

// A noisy photo-like JPEG whose entropy-coded data spans several of the
// reader's pieces, after APP15 segments that take it past kLargeFile: libjpeg
// skips them, across pieces too.
ByteVec LargeJpeg(std::uint32_t seed) {
  TBitmap image = NewBlankBitmap(640, 480);
  for (std::int32_t y = 0; y < image.Height(); ++y)
    for (std::int32_t x = 0; x < image.Width(); ++x) {
      seed = seed * 1103515245u + 12345u;
      const std::uint32_t red = static_cast<std::uint32_t>(y) + (seed >> 28);
      image.At(x, y) = TPixel{static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(x),
                              static_cast<std::uint8_t>(red), 255};
    }
  const ByteVec encoded = EncodeJpeg(image, 100);
  ByteVec jpeg(encoded.begin(), encoded.begin() + 2);
  while (jpeg.size() <= kLargeFile) {
    jpeg.insert(jpeg.end(), {0xFF, 0xEF, 0xFF, 0xFF});
    jpeg.insert(jpeg.end(), 65533, static_cast<std::uint8_t>(jpeg.size()));
  }
  jpeg.insert(jpeg.end(), encoded.begin() + 2, encoded.end());
  return jpeg;
}

ByteVec Mark() {
  std::vector<std::uint8_t> bgra;
  for (std::uint32_t i = 0; i < 60 * 40; ++i)
    bgra.insert(bgra.end(), {static_cast<std::uint8_t>(i), 200, static_cast<std::uint8_t>(i >> 4),
                             static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 160)});
  return test::MakeRgbaPng(60, 40, bgra);
}

ByteVec Cut(const ByteVec& bytes, std::size_t keep) {
  return ByteVec(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(WatermarkFromFile, LargeOriginsGiveTheWholeBytesJobsBytesAndStatuses) {
  const ByteVec good = LargeJpeg(7);
  const std::size_t data_at = good.size() - 100000;  // inside the entropy-coded data
  ByteVec broken = good;
  broken[data_at] ^= 0xFF;
  broken[data_at + 1] = 0xD9;  // an EOI part-way: the rest is filled in
  ByteVec bad_precision = good;  // refused once the header is read, past the padding
  const std::uint8_t sof0[] = {0xFF, 0xC0};
  const auto sof = std::search(bad_precision.begin() + kLargeFile, bad_precision.end(),
                               std::begin(sof0), std::end(sof0));
  ASSERT_NE(sof, bad_precision.end());
  sof[4] = 7;

  // A PNG of the same photo, padded past the size read whole.
  const ByteVec mark = Mark();
  std::vector<std::uint8_t> bgra;
  for (std::uint32_t i = 0; i < 300 * 200; ++i)
    bgra.insert(bgra.end(),
                {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 9, 255});
  const ByteVec png = test::MakeRgbaPng(300, 200, bgra);
  ByteVec padded_png(png.begin(), png.begin() + 33);  // the signature and IHDR
  test::AppendChunk(padded_png, "zzZz", ByteVec(kLargeFile, 'p'));
  padded_png.insert(padded_png.end(), png.begin() + 33, png.end());

  struct Origin {
    const char* name;
    ByteVec bytes;
    WatermarkStatus status;
  };
  const Origin origins[] = {
      {"good.jpg", good, WatermarkStatus::Written},
      {"cut_in_data.jpg", Cut(good, data_at), WatermarkStatus::Written},
      {"cut_in_header.jpg", Cut(good, kLargeFile + 10), WatermarkStatus::OriginNotLoaded},
      {"broken.jpg", broken, WatermarkStatus::Written},
      {"bad_precision.jpg", bad_precision, WatermarkStatus::OriginNotLoaded},
      {"named.png", good, WatermarkStatus::Written},  // the content decides
      {"padded.png", padded_png, WatermarkStatus::Written},
  };
  const test::TempDir dir;
  fs::create_directory(dir / "out");
  test::WriteFile(dir / "mark.png", mark);
  const TBitmap mark_bitmap = DecodeImageData("mark.png", mark);
  for (const Origin& origin : origins) {
    SCOPED_TRACE(origin.name);
    ASSERT_GT(origin.bytes.size(), kLargeFile);
    test::WriteFile(dir / origin.name, origin.bytes);
    const WatermarkOutcome expected =
        WatermarkedJpeg(origin.name, origin.bytes, mark_bitmap.Clone(), 0, 90, Limits{});
    ASSERT_EQ(expected.status, origin.status);
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      TWatermark job;
      job.OriginFile = dir / origin.name;
      job.WatermarkFile = dir / "mark.png";
      job.DestinationFile = dir / "out" / "result.jpg";
      job.JpegQuality = 90;
      EXPECT_EQ(job.Execute(tuning), StatusValue(origin.status));
      if (origin.status == WatermarkStatus::Written) {
        EXPECT_TRUE(test::ReadFile(dir / "out" / "result.jpg") == expected.jpeg);
        fs::remove(dir / "out" / "result.jpg");
      }
      EXPECT_TRUE(Listing(dir / "out").empty());
    }
  }

  // The origin's own failure still comes before the destination's.
  for (const char* origin : {"good.jpg", "bad_precision.jpg"}) {
    SCOPED_TRACE(origin);
    TWatermark job;
    job.OriginFile = dir / origin;
    job.WatermarkFile = dir / "mark.png";
    job.DestinationFile = dir / "nowhere" / "result.jpg";
    const bool loads = std::string(origin) == "good.jpg";
    EXPECT_EQ(job.Execute(test::PlainTuning()),
              StatusValue(loads ? WatermarkStatus::DestinationFolderMissing
                                : WatermarkStatus::OriginNotLoaded));
  }
}

// Runs `change` as soon as the job opens the mark, which it loads once the
// origin's header has been read and before its rows are decoded. Waits at
// most ten seconds for that. A large mark, shrunk as it loads, gives the
// change time to land before the origin's rows are read.
class OnMarkOpened {
 public:
  OnMarkOpened(const fs::path& mark, std::function<void()> change)
      : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, mark.c_str(), IN_OPEN), 0);
    thread_ = std::thread([this, change = std::move(change)] {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      change();
      changed_ = true;
    });
  }
  ~OnMarkOpened() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  OnMarkOpened(const OnMarkOpened&) = delete;
  OnMarkOpened& operator=(const OnMarkOpened&) = delete;

  bool Changed() {
    thread_.join();
    return changed_;
  }

 private:
  int fd_;
  bool changed_ = false;
  std::thread thread_;
};

// An origin read a piece at a time must not mix two versions of its file:
// changed in any way between its header and its last row, even rewritten
// with a byte it already held, it fails as an origin that does not load, and
// the destination keeps its old bytes with nothing left beside it.
TEST(WatermarkFromFile, OriginChangedDuringTheJobFailsAndLeavesTheDestination) {
  const ByteVec jpeg = LargeJpeg(11);
  const ByteVec old_destination(1000, 0x5A);
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"cut short", [&](const fs::path& p) { fs::resize_file(p, jpeg.size() / 2); }},
      {"a byte rewritten as it was",
       [&](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, jpeg.data() + 5, 1, 5), 1);
         ::close(fd);
       }},
  };
  const test::TempDir dir;
  constexpr std::uint32_t kMarkSide = 1500;
  std::vector<std::uint8_t> bgra(std::size_t{4} * kMarkSide * kMarkSide);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i / 4099);
  test::WriteFile(dir / "mark.png", test::MakeRgbaPng(kMarkSide, kMarkSide, bgra));
  fs::create_directory(dir / "out");
  for (const Change& change : changes) {
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      SCOPED_TRACE(change.name);
      test::WriteFile(dir / "origin.jpg", jpeg);
      test::WriteFile(dir / "out" / "result.jpg", old_destination);
      TWatermark job;
      job.OriginFile = dir / "origin.jpg";
      job.WatermarkFile = dir / "mark.png";
      job.DestinationFile = dir / "out" / "result.jpg";
      OnMarkOpened on_mark(dir / "mark.png", [&] { change.apply(dir / "origin.jpg"); });
      const std::int32_t status = job.Execute(tuning);
      ASSERT_TRUE(on_mark.Changed());
      EXPECT_EQ(status, StatusValue(WatermarkStatus::OriginNotLoaded));
      EXPECT_TRUE(test::ReadFile(dir / "out" / "result.jpg") == old_destination);
      EXPECT_EQ(Listing(dir / "out"), std::set<std::string>{"result.jpg"});
    }
  }
}

}  // namespace
}  // namespace qim

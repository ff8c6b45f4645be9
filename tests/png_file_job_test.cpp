// PNG_TO_JPG on origins large enough to be read from their file a piece at
// a time: the same JPEG bytes as the job done on the whole bitmap, the same
// statuses, and nothing left behind where the origin fails.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <span>
#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"
#include "tests/test_support.h"
#include "tests/whole_jobs.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;

// Past what PNG_TO_JPG reads whole.
constexpr std::size_t kLargeFile = std::size_t{4} << 20;

// Filtered RGBA rows: noise with partial alpha, and the bottom-left
// pixel's colour (the key) scattered through the image.
ByteVec Rows(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7,
             std::array<std::uint8_t, 4> key_colour = {10, 20, 30, 200}) {
  ByteVec rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(static_cast<std::uint8_t>(y % 5));
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const bool key = (x == 0 && y == height - 1) || (x * 7 + y) % 97 == 0;
      if (key) {
        rows.insert(rows.end(), key_colour.begin(), key_colour.end());
      } else {
        rows.insert(rows.end(), {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                 static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(seed >> 8 | 0x0F)});
      }
    }
  }
  return rows;
}

// Stored deflate blocks, so that the file is as large as the image.
ByteVec Stored(const ByteVec& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  ByteVec stream(size);
  EXPECT_EQ(::compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 0), Z_OK);
  stream.resize(size);
  return stream;
}

ByteVec Png(std::uint32_t width, std::uint32_t height, const ByteVec& stream,
            const ByteVec& padding = {}) {
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ByteVec ihdr;
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test::AppendChunk(png, "IHDR", ihdr);
  if (!padding.empty()) test::AppendChunk(png, "zzZz", padding);
  // In chunks of 64 KiB, as encoders write them.
  for (std::size_t at = 0; at < stream.size(); at += 65536) {
    const std::span<const std::uint8_t> piece =
        std::span(stream).subspan(at, std::min<std::size_t>(65536, stream.size() - at));
    test::AppendChunk(png, "IDAT", ByteVec(piece.begin(), piece.end()));
  }
  test::AppendChunk(png, "IEND", {});
  return png;
}

// A 32-bit BMP, bottom row first, from B, G, R, A pixels.
ByteVec Bmp32(std::int32_t width, std::int32_t height) {
  const std::uint32_t pixels = static_cast<std::uint32_t>(width * height);
  ByteVec bmp;
  const auto u32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) bmp.push_back(static_cast<std::uint8_t>(v >> s));
  };
  const auto u16 = [&](std::uint16_t v) { bmp.insert(bmp.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); };
  bmp.insert(bmp.end(), {'B', 'M'});
  u32(54 + pixels * 4);
  u32(0);
  u32(54);
  u32(40);
  u32(static_cast<std::uint32_t>(width));
  u32(static_cast<std::uint32_t>(height));
  u16(1);
  u16(32);
  for (std::uint32_t v : {0u, pixels * 4, 2835u, 2835u, 0u, 0u}) u32(v);
  for (std::uint32_t i = 0; i < pixels; ++i)
    bmp.insert(bmp.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 77, 255});
  return bmp;
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(PngToJpgFromFile, LargeOriginsGiveTheWholeBitmapJobsBytesAndStatuses) {
  constexpr std::uint32_t kWidth = 1100, kHeight = 1000;  // past the pixels kept whole
  const ByteVec stream = Stored(Rows(kWidth, kHeight));
  const ByteVec good = Png(kWidth, kHeight, stream);

  // A stored block's length check broken half-way, so that rows are handed
  // on before the origin fails.
  ByteVec broken_stream = stream;
  broken_stream[2 + 40 * (65535 + 5) + 3] ^= 0xFF;
  const ByteVec halfway = Png(kWidth, kHeight, broken_stream);
  const ByteVec cut(good.begin(), good.end() - 100000);
  ByteVec bad_crc = good;
  bad_crc[bad_crc.size() - 13] ^= 0x01;  // the last IDAT's CRC, before IEND
  // A small image padded past the size read whole: kept whole, from the file.
  const ByteVec small_image = Png(300, 200, Stored(Rows(300, 200)), ByteVec(kLargeFile, 'p'));
  ByteVec not_png(kLargeFile + 10, 0x00);

  struct Origin {
    const char* name;
    ByteVec bytes;
    PngToJpgStatus status;
  };
  const Origin origins[] = {
      {"good.png", good, PngToJpgStatus::Written},
      {"halfway.png", halfway, PngToJpgStatus::OriginNotLoaded},
      {"cut.png", cut, PngToJpgStatus::OriginNotLoaded},
      {"bad_crc.png", bad_crc, PngToJpgStatus::OriginNotLoaded},
      {"small_image.png", small_image, PngToJpgStatus::Written},
      {"named.bmp", good, PngToJpgStatus::Written},  // the content decides
      {"large.bmp", Bmp32(1100, 1000), PngToJpgStatus::Written},
      {"unknown.png", not_png, PngToJpgStatus::OriginNotLoaded},
  };
  const test::TempDir dir;
  fs::create_directory(dir / "out");
  for (const Origin& origin : origins) {
    SCOPED_TRACE(origin.name);
    ASSERT_GT(origin.bytes.size(), kLargeFile);
    test::WriteFile(dir / origin.name, origin.bytes);
    const PngToJpgOutcome expected = test::WholeFlatten(origin.name, origin.bytes);
    ASSERT_EQ(expected.status, origin.status);
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      TPng_To_Jpg job;
      job.OriginFile = dir / origin.name;
      job.DestinationFile = dir / "out" / "result.jpg";
      EXPECT_EQ(job.Execute(tuning), StatusValue(origin.status));
      if (origin.status == PngToJpgStatus::Written) {
        EXPECT_TRUE(test::ReadFile(dir / "out" / "result.jpg") == expected.jpeg);
        fs::remove(dir / "out" / "result.jpg");
      }
      EXPECT_TRUE(Listing(dir / "out").empty());
    }
  }

  // The origin's own failure still comes before the destination's.
  for (const char* origin : {"good.png", "halfway.png"}) {
    SCOPED_TRACE(origin);
    TPng_To_Jpg job;
    job.OriginFile = dir / origin;
    job.DestinationFile = dir / "nowhere" / "result.jpg";
    EXPECT_EQ(job.Execute(test::PlainTuning()),
              StatusValue(std::string(origin) == "good.png" ? PngToJpgStatus::DestinationFolderMissing
                                                            : PngToJpgStatus::OriginNotLoaded));
  }
}

// ---- an origin rewritten while the job reads it ------------------------------

// Runs the calling thread, and every thread and process it starts, on the
// first `count` CPUs it may use; back to them all when dropped.
class OnCpus {
 public:
  explicit OnCpus(int count) {
    EXPECT_EQ(::sched_getaffinity(0, sizeof old_, &old_), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
  }
  ~OnCpus() { ::sched_setaffinity(0, sizeof old_, &old_); }
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;

 private:
  cpu_set_t old_;
};

// A process that saves one image and then the other over `path`, in place
// (as an editor saving over a file does), a few milliseconds apart.
class RacingWriter {
 public:
  RacingWriter(const fs::path& path, const ByteVec& a, const ByteVec& b) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // Only system calls from here on: the parent has threads.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    for (unsigned i = 0;; ++i) {
      const ByteVec& image = i % 2 == 0 ? b : a;
      for (std::size_t done = 0; done < image.size();) {
        const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
      const timespec pause = {0, static_cast<long>(3 + i * 7 % 23) * 1000000L};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~RacingWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RacingWriter(const RacingWriter&) = delete;
  RacingWriter& operator=(const RacingWriter&) = delete;

 private:
  pid_t pid_ = -1;
};

// While another process rewrites the origin in place with one image and
// then another, every job writes the first image's JPEG, the second's, or
// fails as an origin that does not load: never a mixture of the two, such
// as one image's rows over the other's key colour. On one CPU and on up to
// four, for a bounded time each.
TEST(PngToJpgFromFile, OriginRewrittenDuringTheJobGivesEitherImageOrFails) {
  constexpr std::uint32_t kWidth = 1100, kHeight = 1000;
  const ByteVec a = Png(kWidth, kHeight, Stored(Rows(kWidth, kHeight)));
  const ByteVec b = Png(kWidth, kHeight, Stored(Rows(kWidth, kHeight, 99, {200, 100, 50, 255})));
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), kLargeFile);
  const ByteVec jpeg_a = test::WholeFlatten("a.png", a).jpeg;
  const ByteVec jpeg_b = test::WholeFlatten("b.png", b).jpeg;
  ASSERT_FALSE(jpeg_a.empty());
  ASSERT_NE(jpeg_a, jpeg_b);

  const test::TempDir dir;
  const fs::path origin = dir / "origin.png";
  const fs::path result = dir / "result.jpg";
  for (const int cpus : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << "on up to " << cpus << " CPUs");
    const OnCpus on(cpus);
    test::WriteFile(origin, a);
    int runs = 0, either = 0, refused = 0;
    {
      const RacingWriter writer(origin, a, b);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (runs < 200 && std::chrono::steady_clock::now() < until) {
        TPng_To_Jpg job;
        job.OriginFile = origin;
        job.DestinationFile = result;
        const std::int32_t status = job.Execute();
        ++runs;
        if (status == StatusValue(PngToJpgStatus::OriginNotLoaded)) {
          ++refused;
          EXPECT_FALSE(fs::exists(result));
          continue;
        }
        ASSERT_EQ(status, StatusValue(PngToJpgStatus::Written));
        const ByteVec jpeg = test::ReadFile(result);
        EXPECT_TRUE(jpeg == jpeg_a || jpeg == jpeg_b) << "run " << runs << " mixed the two images";
        either += jpeg == jpeg_a || jpeg == jpeg_b ? 1 : 0;
        fs::remove(result);
      }
    }
    EXPECT_GT(runs, 0);
    RecordProperty(cpus == 1 ? "one_cpu" : "several_cpus",
                   std::to_string(runs) + " runs, " + std::to_string(either) + " either image, " +
                       std::to_string(refused) + " refused");
  }
}

}  // namespace
}  // namespace qim

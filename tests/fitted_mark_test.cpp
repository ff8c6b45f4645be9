// WATERMARK with a mark read from its file and shrunk as it loads: the same
// bytes and statuses as the job done on whole bitmaps, and no more memory
// than the fitted mark needs, whatever the mark's own size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "QorImgMan/watermark_geometry.h"
#include "raster/stretch.h"
#include "tests/test_support.h"
#include "tests/whole_jobs.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

// An 8-bit palette PNG with a tRNS chunk: opaque, half and fully
// transparent entries in bands and diagonals, so that the shrink mixes
// every kind of pair. Its zlib stream's checksum is broken on request,
// which fails the load only after the last row has been handed on.
std::vector<std::uint8_t> PaletteMark(std::uint32_t width, std::uint32_t height,
                                      bool fails_after_last_row = false) {
  std::vector<std::uint8_t> rows;
  rows.reserve((std::size_t{width} + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x)
      rows.push_back(static_cast<std::uint8_t>((x / 7 + y / 5 * 3 + ((x + y) % 13 == 0 ? 5 : 0)) % 16));
  }
  std::vector<std::uint8_t> palette;
  for (int i = 0; i < 16; ++i)
    palette.insert(palette.end(), {static_cast<std::uint8_t>(i * 53), static_cast<std::uint8_t>(i * 97),
                                   static_cast<std::uint8_t>(i * 151)});
  const std::vector<std::uint8_t> alpha = {0, 255, 128, 255, 255, 0, 255, 40, 255, 255, 200, 255};
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
  test::AppendChunk(png, "IHDR", ihdr);
  test::AppendChunk(png, "PLTE", palette);
  test::AppendChunk(png, "tRNS", alpha);
  std::vector<std::uint8_t> stream = test::Zlib(rows);
  if (fails_after_last_row) stream.back() ^= 0x01;
  test::AppendChunk(png, "IDAT", stream);
  test::AppendChunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> NoisyOrigin(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra;
  std::uint32_t seed = 99;
  for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) {
    seed = seed * 1103515245u + 12345u;
    bgra.push_back(static_cast<std::uint8_t>(i % 4 == 3 ? 255 : seed >> 24));
  }
  return test::MakeRgbaPng(width, height, bgra);
}

// The job on whole bitmaps: the mark loaded whole, and shrunk whole.
WatermarkOutcome WholeJob(const fs::path& origin, const fs::path& mark, std::int32_t target_height,
                          std::uint8_t quality) {
  const std::vector<std::uint8_t> data = test::ReadFile(origin);
  std::optional<TBitmap> whole_mark = test::LoadWhole(mark.filename().string(), test::ReadFile(mark));
  if (!whole_mark) throw std::runtime_error("the mark does not load whole");
  return test::WholeWatermark(origin.filename().string(), data, *whole_mark, target_height, quality);
}

std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Marks that keep their size, and marks shrunk in one side's favour or the
// other's, from decoders that hand over rows and from ones that make their
// image whole (interlaced PNG, BMP).
TEST(StreamingMark, FromItsFileGivesTheWholeBitmapBytes) {
  const test::TempDir dir;
  test::WriteFile(dir / "mark.png", PaletteMark(301, 97));
  const fs::path suite = test::SharedTestData() / "pngsuite";
  const fs::path bmps = test::SharedTestData() / "bmpsuite" / "g";
  const fs::path marks[] = {dir / "mark.png",          suite / "basn6a08.png", suite / "basi6a08.png",
                            suite / "basn3p08.png",    suite / "tbrn2c08.png", suite / "basi0g01.png",
                            bmps / "rgb32.bmp",        bmps / "pal8rle.bmp"};
  struct Origin {
    std::uint32_t width, height;
    std::int32_t target_height;
  };
  // 400 x 300 is larger than every mark; 20 x 15, 30 x 64 and 64 x 20
  // shrink them by either side; H=7 scales the origin first.
  const Origin origins[] = {{400, 300, 0}, {20, 15, 0}, {30, 64, 0}, {64, 20, 0}, {50, 40, 7}};
  for (const Origin& o : origins) {
    const fs::path origin = dir / ("origin" + std::to_string(o.width) + "x" + std::to_string(o.height) + ".png");
    test::WriteFile(origin, NoisyOrigin(o.width, o.height));
    for (const fs::path& mark : marks) {
      for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
        SCOPED_TRACE(mark.filename().string() + " on " + origin.filename().string() +
                     " H=" + std::to_string(o.target_height));
        TWatermark job;
        job.OriginFile = origin;
        job.WatermarkFile = mark;
        job.DestinationFile = dir / "out.jpg";
        job.TargetHeight = o.target_height;
        job.JpegQuality = 90;
        ASSERT_EQ(job.Execute(tuning), 0);
        const WatermarkOutcome expected = WholeJob(origin, mark, o.target_height, 90);
        ASSERT_EQ(expected.status, WatermarkStatus::Written);
        EXPECT_TRUE(test::ReadFile(dir / "out.jpg") == expected.jpeg);
      }
    }
  }
}

// A mark that must shrink has been stretched row by row before its load
// can fail at its end; it still fails as a mark that does not load, ahead
// of the destination, and every step after the mark comes in its order.
TEST(StreamingMark, StepsKeepTheirOrderWhenTheMarkMustShrink) {
  const test::TempDir dir;
  test::WriteFile(dir / "origin.png", NoisyOrigin(60, 45));
  test::WriteFile(dir / "mark.png", PaletteMark(500, 400));
  test::WriteFile(dir / "late.png", PaletteMark(500, 400, true));
  fs::create_directory(dir / "out");
  struct Case {
    const char* name;
    const char* mark;
    bool destination_folder_exists;
    std::int32_t target_height;
    WatermarkStatus status;
  };
  const Case cases[] = {
      {"mark failing after its last row", "late.png", true, 0, WatermarkStatus::MarkNotLoaded},
      {"the same, destination folder missing", "late.png", false, 0, WatermarkStatus::MarkNotLoaded},
      {"the same, no width for the height", "late.png", true, 2147483647,
       WatermarkStatus::MarkNotLoaded},
      {"destination folder missing", "mark.png", false, 0, WatermarkStatus::DestinationFolderMissing},
      // 60 x 45 at H=100000 is 133333 x 100000, beyond the pixel limit.
      {"scaling beyond the pixel limit", "mark.png", true, 100000,
       WatermarkStatus::ScalingOriginFailed},
  };
  for (const Case& c : cases) {
    for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
      SCOPED_TRACE(c.name);
      TWatermark job;
      job.OriginFile = dir / "origin.png";
      job.WatermarkFile = dir / c.mark;
      job.DestinationFile = c.destination_folder_exists ? dir / "out" / "result.jpg"
                                                        : dir / "nowhere" / "result.jpg";
      job.TargetHeight = c.target_height;
      EXPECT_EQ(job.Execute(tuning), StatusValue(c.status));
      EXPECT_TRUE(Listing(dir / "out").empty());
    }
  }
  // 60 x 45 at that height is wider than 32 bits: no status answers it.
  TWatermark job;
  job.OriginFile = dir / "origin.png";
  job.WatermarkFile = dir / "mark.png";
  job.DestinationFile = dir / "out" / "result.jpg";
  job.TargetHeight = 2147483647;
  EXPECT_THROW(job.Execute(test::PlainTuning()), std::range_error);
  EXPECT_TRUE(Listing(dir / "out").empty());
}

#if !defined(QIM_ADDRESS_SANITIZER)
// The exit status of the program run with these arguments on the first
// `cpus` CPUs this process may use, its address space held to `limit` bytes.
int RunWithAddressSpace(rlim_t limit, int cpus, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(126);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) ::_exit(126);
    rlimit rl{};
    ::getrlimit(RLIMIT_AS, &rl);
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > limit) rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(126);  // lowering cannot fail
    std::string exe = QORIMGMAN_EXECUTABLE;
    std::vector<std::string> copies(args);
    std::vector<char*> argv{exe.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}
#endif

// A 6144 x 6144 mark is 144 MiB as a whole bitmap; shrunk to fit a 60 x 45
// origin (by 4500 / 6144 percent) it is 45 x 45. Within 96 MiB of address
// space the program can never hold it whole, yet the job must pass, on one
// CPU and on two, with the whole job's bytes.
TEST(MarkMemory, ShrinkingMarkIsNeverHeldWhole) {
#if defined(QIM_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const test::TempDir dir;
  const std::vector<std::uint8_t> origin = NoisyOrigin(60, 45);
  test::WriteFile(dir / "origin.png", origin);
  test::WriteFile(dir / "mark.png", PaletteMark(6144, 6144));
  WatermarkOutcome expected;
  {
    std::optional<TBitmap> whole = test::LoadWhole("mark.png", test::ReadFile(dir / "mark.png"));
    ASSERT_TRUE(whole);
    const TBitmap fitted = StretchTo(*whole, 45, 45);
    whole.reset();
    expected = test::WholeWatermark("origin.png", origin, fitted, 0, 80);
  }
  ASSERT_EQ(expected.status, WatermarkStatus::Written);
  for (const int cpus : {1, 2}) {
    SCOPED_TRACE(std::to_string(cpus) + " CPU(s)");
    fs::remove(dir / "out.jpg");
    EXPECT_EQ(RunWithAddressSpace(rlim_t{96} << 20, cpus,
                                  {"WATERMARK", "O=" + (dir / "origin.png").string(),
                                   "W=" + (dir / "mark.png").string(),
                                   "D=" + (dir / "out.jpg").string(), "Q=80"}),
              0);
    EXPECT_TRUE(fs::exists(dir / "out.jpg") && test::ReadFile(dir / "out.jpg") == expected.jpeg);
  }
#endif
}

}  // namespace
}  // namespace qim

// Helper threads under an address-space limit: a job that cannot spare a
// helper runs on one thread, so that its status and bytes are those of a
// job given one CPU at every limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "raster/pipeline/helper_thread.h"
#include "raster/pipeline/overlapped_rows.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

class CountingConsumer final : public RowConsumer {
 public:
  void Begin(std::int32_t, std::int32_t) override {}
  void Consume(TPixel*, std::int32_t count) override { rows += count; }
  std::int32_t rows = 0;
};

// The address space the process has mapped, from /proc/self/statm.
[[maybe_unused]] std::uint64_t MappedBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child held to a few MiB more than it has mapped, less than a job's
// reserve: no helper starts, and the ring's rows are consumed all the same
// on the decoder's thread. With the reserve left free it starts.
TEST(HelperThread, StartsOnlyWhereTheJobKeepsItsReserve) {
#if defined(QIM_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::uint64_t mapped = MappedBytes();
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped + kJobReserveBytes / 2;
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
    std::atomic<bool> ran{false};
    {
      HelperThread refused;
      if (refused.Start([&ran] { ran = true; })) ::_exit(11);
    }
    CountingConsumer consumer;
    OverlappedRows sink(consumer);
    sink.Start(100, 100);
    for (std::int32_t y = 0; y < 100;) {
      const RowBatch room = sink.Buffer();
      sink.Commit(room.rows);
      y += room.rows;
    }
    sink.Finish();
    if (sink.OnTwoThreads() || consumer.rows != 100) ::_exit(12);

    limit.rlim_cur = mapped + kJobReserveBytes + (std::uint64_t{64} << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
    HelperThread allowed;
    if (!allowed.Start([&ran] { ran = true; })) ::_exit(13);
    allowed.Join();
    ::_exit(ran ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// PNG_TO_JPG under `ulimit -v` through bash and taskset; the status as the
// shell sees it.
[[maybe_unused]] int StatusUnderLimit(std::uint64_t mib, const std::string& cpus,
                                      const fs::path& origin, const fs::path& destination) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    const std::string limit = std::to_string(mib * 1024);
    std::string o = "O=", d = "D=";
    o += origin.string();
    d += destination.string();
    const char* script = "ulimit -v \"$1\" && exec taskset -c \"$2\" \"$3\" PNG_TO_JPG \"$4\" \"$5\"";
    ::execl("/bin/bash", "bash", "-c", script, "bash", limit.c_str(), cpus.c_str(),
            QORIMGMAN_EXECUTABLE, o.c_str(), d.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The CPUs this process may run on, lowest first.
[[maybe_unused]] std::vector<int> AllowedCpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// A 3000 x 2000 grey PNG of noise (6 MB, read from its file in pieces) and
// one of a smooth ramp (42 KB, read whole). Every helper a job may start is
// tried: the consumer's ring, zlib's judge beside ISA-L's rows and, from
// four CPUs on, the search for the key colour. From each limit up, a job
// on several CPUs gives what it gives on one, and once it has written its
// JPEG it writes the same bytes at every larger limit.
TEST(AddressSpaceLimit, StatusesAndBytesDoNotDependOnTheCpus) {
#if defined(QIM_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const std::vector<int> allowed = AllowedCpuList();
  if (allowed.size() < 2) GTEST_SKIP() << "taskset cannot give several CPUs here";
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  const std::string one = std::to_string(allowed[0]);
  std::string several = one;
  for (std::size_t i = 1; i < allowed.size() && i < 6; ++i) {
    several += ',';
    several += std::to_string(allowed[i]);
  }

  const test::TempDir dir;
  constexpr std::uint32_t kWidth = 3000, kHeight = 2000;
  std::vector<std::uint8_t> noise, ramp;
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    noise.push_back(0);
    ramp.push_back(0);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      noise.push_back(static_cast<std::uint8_t>(random()));
      ramp.push_back(static_cast<std::uint8_t>((x + y) / 20));
    }
  }
  test::WriteFile(dir / "noise.png", test::MakePng(kWidth, kHeight, 8, 0, noise));
  test::WriteFile(dir / "ramp.png", test::MakePng(kWidth, kHeight, 8, 0, ramp));

  for (const char* name : {"noise.png", "ramp.png"}) {
    SCOPED_TRACE(name);
    const fs::path origin = dir / name;
    ASSERT_EQ(test::RunQorimgman({"PNG_TO_JPG", "O=" + origin.string(),
                                  "D=" + (dir / "unlimited.jpg").string()})
                  .status,
              0);
    const std::vector<std::uint8_t> expected = test::ReadFile(dir / "unlimited.jpg");
    bool passed_below = false;
    for (std::uint64_t mib = 12; mib <= 44; mib += 4) {
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      fs::remove(dir / "one.jpg");
      fs::remove(dir / "several.jpg");
      const int on_one = StatusUnderLimit(mib, one, origin, dir / "one.jpg");
      const int on_several = StatusUnderLimit(mib, several, origin, dir / "several.jpg");
      EXPECT_EQ(on_several, on_one);
      if (passed_below) {
        EXPECT_EQ(on_one, 0) << "a smaller limit passed";
      }
      if (on_one == 0) {
        passed_below = true;
        EXPECT_TRUE(test::ReadFile(dir / "one.jpg") == expected);
      }
      if (on_several == 0) {
        EXPECT_TRUE(test::ReadFile(dir / "several.jpg") == expected);
      }
    }
    EXPECT_TRUE(passed_below) << "no limit up to 44 MiB let the job pass";
  }
#endif
}

}  // namespace
}  // namespace qim

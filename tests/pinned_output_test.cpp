// Whole jobs against the pinned SHA-256 of their output files, and the
// SHA-256 those digests are computed with.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>  // jpeglib.h needs FILE declared before it
#include <jpeglib.h>

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/pinned_outputs.h"
#include "tests/sha256.h"
#include "tests/test_support.h"

namespace qim::test {

// Printed in place of the bytes of the struct when a case fails.
void PrintTo(const PinnedJob& job, std::ostream* os) { *os << job.name; }

namespace {

namespace fs = std::filesystem;

// The version of the libjpeg-turbo loaded now, from the banner the library
// carries in its own file ("libjpeg-turbo version 2.1.5 (build ...)"): the
// shared library may differ from the headers the tests were compiled with,
// and its message table names only the ABI ("6b").
std::string RunningLibjpegTurboVersion() {
  Dl_info library{};
  if (::dladdr(reinterpret_cast<void*>(&jpeg_std_error), &library) == 0 || library.dli_fname == nullptr)
    return "unknown";
  const std::vector<std::uint8_t> bytes = ReadFile(library.dli_fname);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kBanner = "libjpeg-turbo version ";
  const std::size_t at = text.find(kBanner);
  if (at == std::string_view::npos) return "unknown";
  const std::size_t start = at + kBanner.size();
  return std::string(text.substr(start, text.find_first_of(" ", start) - start));
}

TEST(RunningLibjpegTurboEnvironmentCheck, IsTheOneTheHeadersName) {
#define QIM_TEXT(x) #x
#define QIM_EXPANDED_TEXT(x) QIM_TEXT(x)
  EXPECT_EQ(RunningLibjpegTurboVersion(), QIM_EXPANDED_TEXT(LIBJPEG_TURBO_VERSION));
#undef QIM_EXPANDED_TEXT
#undef QIM_TEXT
}

// FIPS 180-2 appendix B, and the million-'a' message of its examples.
TEST(Sha256, StandardVectors) {
  EXPECT_EQ(Sha256Hex(std::string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(std::string("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, against sha256sum.
TEST(Sha256, MatchesSha256sumAroundBlockBoundaries) {
  const TempDir dir;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  lengths.push_back(4096 + 55);
  std::string command = "cd '" + dir.path().string() + "' && sha256sum";
  for (std::size_t n : lengths) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    WriteFile(dir / std::to_string(n), bytes);
    command.append(" ").append(std::to_string(n));
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  std::size_t checked = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string digest, name;
    fields >> digest >> name;
    EXPECT_EQ(Sha256Hex(ReadFile(dir / name)), digest) << "length " << name;
    ++checked;
  }
  ASSERT_EQ(::pclose(pipe), 0) << "sha256sum failed";
  EXPECT_EQ(checked, lengths.size());
}

class PinnedOutput : public ::testing::TestWithParam<PinnedJob> {
 protected:
  // The working folder the table's relative paths are written for.
  void SetUp() override {
    fs::create_directory_symlink(SourceDir() / "samples", dir / "samples");
    fs::create_directory_symlink(SourceDir() / "tests" / "fixtures", dir / "fixtures");
    fs::create_directory_symlink(SharedTestData(), dir / "testdata");
  }
  TempDir dir;
};

TEST_P(PinnedOutput, HasThePinnedSha256) {
  const PinnedJob& job = GetParam();
  std::vector<std::string> args;
  for (std::string_view arg : job.args)
    if (!arg.empty()) args.emplace_back(arg);
  const RunResult run = RunQorimgman(args, dir.path());
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Sha256Hex(ReadFile(dir / std::string(job.output))), job.sha256)
      << "pinned with libjpeg-turbo " << kPinnedWithLibjpegTurbo << ", running "
      << RunningLibjpegTurboVersion();
}

INSTANTIATE_TEST_SUITE_P(Jobs, PinnedOutput, ::testing::ValuesIn(kPinnedJobs),
                         [](const ::testing::TestParamInfo<PinnedJob>& job_info) {
                           return std::string(job_info.param.name);
                         });

}  // namespace
}  // namespace qim::test

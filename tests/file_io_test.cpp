#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "QorImgMan/file_checks.h"
#include "raster/file_io.h"
#include "raster/raster_error.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t EntriesIn(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `body` in a child process and returns its exit status; the child's
// resource limits and identity changes stay there.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Permission bits do not stop root, so those tests drop to "nobody" first.
bool BecomeUnprivileged() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

TEST(ReplaceFileContents, CreatesANewFileUnderTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ReplaceFileContents((dir / "new.jpg").string(), Bytes(100, 1));
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(dir / "new.jpg"), Bytes(100, 1));
  EXPECT_EQ(ModeOf(dir / "new.jpg"), 0644u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);  // no temporary file left behind
}

TEST(ReplaceFileContents, ReplacedFileKeepsItsModeAndLinksKeepPointing) {
  TempDir dir;
  WriteFile(dir / "old.jpg", Bytes(10, 2));
  ::chmod((dir / "old.jpg").c_str(), 0640);
  fs::create_symlink("old.jpg", dir / "link.jpg");
  ReplaceFileContents((dir / "link.jpg").string(), Bytes(50, 3));
  EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
  EXPECT_EQ(ReadFile(dir / "old.jpg"), Bytes(50, 3));
  EXPECT_EQ(ModeOf(dir / "old.jpg"), 0640u);
  EXPECT_EQ(EntriesIn(dir.path()), 2u);
}

TEST(ReplaceFileContents, ShortWriteLeavesTheOldFileIntact) {
  TempDir dir;
  const auto target = dir / "photo.jpg";
  WriteFile(target, Bytes(3000, 4));
  const int status = InChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      ReplaceFileContents(target.string(), Bytes(100000, 5));
    } catch (const RasterError&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(target), Bytes(3000, 4));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(ReplaceFileContents, ReadOnlyDirectoryFallsBackToWritingInPlace) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const auto ro = dir / "ro";
  fs::create_directory(ro);
  WriteFile(ro / "writable.jpg", Bytes(500, 6));
  WriteFile(ro / "locked.jpg", Bytes(500, 7));
  ::chmod((ro / "writable.jpg").c_str(), 0666);
  ::chmod((ro / "locked.jpg").c_str(), 0444);
  ::chmod(ro.c_str(), 0555);

  auto attempt = [&](const std::string& name, std::size_t size) {
    return InChild([&] {
      if (!BecomeUnprivileged()) return 2;
      try {
        ReplaceFileContents((ro / name).string(), Bytes(size, 8));
      } catch (const RasterError&) {
        return 1;
      }
      return 0;
    });
  };
  EXPECT_EQ(attempt("writable.jpg", 700), 0);
  EXPECT_EQ(ReadFile(ro / "writable.jpg"), Bytes(700, 8));
  EXPECT_EQ(attempt("locked.jpg", 700), 1);
  EXPECT_EQ(ReadFile(ro / "locked.jpg"), Bytes(500, 7));
  EXPECT_EQ(attempt("missing.jpg", 700), 1);
  EXPECT_FALSE(fs::exists(ro / "missing.jpg"));
  EXPECT_EQ(EntriesIn(ro), 2u);
}

TEST(ReplaceFileContents, RefusesADirectoryOrMissingFolder) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  EXPECT_THROW(ReplaceFileContents((dir / "sub").string(), Bytes(5, 1)), RasterError);
  EXPECT_THROW(ReplaceFileContents((dir / "nowhere" / "x.jpg").string(), Bytes(5, 1)), RasterError);
}

TEST(FileChecks, OnlyRegularFilesCount) {
  TempDir dir;
  WriteFile(dir / "f", {1});
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_symlink("f", dir / "link");
  fs::create_symlink("gone", dir / "dangling");
  EXPECT_TRUE(IsExistingFile((dir / "f").string()));
  EXPECT_TRUE(IsExistingFile((dir / "link").string()));
  EXPECT_FALSE(IsExistingFile((dir / "dangling").string()));
  EXPECT_FALSE(IsExistingFile(dir.path().string()));
  EXPECT_FALSE(IsExistingFile((dir / "fifo").string()));
  EXPECT_FALSE(IsExistingFile("/dev/null"));
  EXPECT_FALSE(IsExistingFile(""));
  EXPECT_TRUE(IsExistingDirectory(dir.path().string() + "/"));
  EXPECT_FALSE(IsExistingDirectory((dir / "f").string()));
  EXPECT_FALSE(IsExistingDirectory(""));
  // A FIFO that slipped past the check must not block the reader.
  EXPECT_THROW(ReadRegularFile((dir / "fifo").string()), RasterError);
  EXPECT_THROW(ReadRegularFile("/dev/zero"), RasterError);
  EXPECT_EQ(ReadRegularFile((dir / "f").string()), std::vector<std::uint8_t>{1});
}

TEST(FileChecks, DirectoryPartEndsAtTheLastSeparator) {
  EXPECT_EQ(DirectoryPart("out.jpg"), "");
  EXPECT_EQ(DirectoryPart("./out.jpg"), "./");
  EXPECT_EQ(DirectoryPart("a/b\\c.jpg"), "a/b\\");
  EXPECT_EQ(DirectoryPart("c:out.jpg"), "c:");
  EXPECT_EQ(DirectoryPart("/x/y/"), "/x/y/");
}

}  // namespace
}  // namespace qim

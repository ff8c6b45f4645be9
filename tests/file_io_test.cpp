#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::FailsWith;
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

// A folder "ro" nobody may add names to, holding `name` that anyone may
// write: the only way in is rewriting that file where it stands.
fs::path InPlaceOnlyFile(const TempDir& dir, const std::string& name,
                         const std::vector<std::uint8_t>& contents) {
  fs::permissions(dir.path(), fs::perms::all);
  const auto ro = dir / "ro";
  fs::create_directory(ro);
  WriteFile(ro / name, contents);
  ::chmod((ro / name).c_str(), 0666);
  ::chmod(ro.c_str(), 0555);
  return ro / name;
}

TEST(ReplaceFileContents, SizeLimitFailsBeforeTheOldFileIsTouched) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by rename");
    TempDir dir;
    const auto target = in_place ? InPlaceOnlyFile(dir, "photo.jpg", Bytes(3000, 4)) : dir / "photo.jpg";
    if (!in_place) WriteFile(target, Bytes(3000, 4));
    const int status = InChild([&] {
      if (in_place && !BecomeUnprivileged()) return 2;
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
    EXPECT_EQ(EntriesIn(target.parent_path()), 1u);
  }
}

ino_t InodeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(ReplaceFileContents, LongestNamesAreStillReplacedByRename) {
  for (const std::size_t length : {250u, 255u}) {
    TempDir dir;
    const auto target = dir / std::string(length, 'n');
    WriteFile(target, Bytes(800, 1));
    const ino_t before = InodeOf(target);
    ReplaceFileContents(target.string(), Bytes(900, 2));
    EXPECT_EQ(ReadFile(target), Bytes(900, 2)) << length;
    EXPECT_NE(InodeOf(target), before) << length << " bytes: rewritten in place";
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << length;
  }
}

TEST(ReplaceFileContents, FolderThatCannotBeReadIsStillWritten) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const auto wx = dir / "wx";
  fs::create_directory(wx);
  WriteFile(wx / "old.jpg", Bytes(400, 3));
  ::chmod((wx / "old.jpg").c_str(), 0640);
  if (::geteuid() == 0) ::chown((wx / "old.jpg").c_str(), 65534, 65534);
  ::chmod(wx.c_str(), 0333);
  const ino_t before = InodeOf(wx / "old.jpg");
  const int status = InChild([&] {
    if (!BecomeUnprivileged()) return 2;
    try {
      ReplaceFileContents((wx / "new.jpg").string(), Bytes(300, 4));
      ReplaceFileContents((wx / "old.jpg").string(), Bytes(500, 5));
    } catch (const RasterError&) {
      return 1;
    }
    return 0;
  });
  ::chmod(wx.c_str(), 0755);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(wx / "new.jpg"), Bytes(300, 4));
  EXPECT_EQ(ReadFile(wx / "old.jpg"), Bytes(500, 5));
  EXPECT_NE(InodeOf(wx / "old.jpg"), before);
  EXPECT_EQ(ModeOf(wx / "old.jpg"), 0640u);
  EXPECT_EQ(EntriesIn(wx), 2u);
}

pid_t StartChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Writes `bytes` to `target` as nobody; `inherited` is a descriptor of the
// parent's the child must not keep open.
int WriteAsNobody(const fs::path& target, const std::vector<std::uint8_t>& bytes, int inherited = -1) {
  if (inherited >= 0) ::close(inherited);
  if (!BecomeUnprivileged()) return 2;
  try {
    ReplaceFileContents(target.string(), bytes);
  } catch (const RasterError&) {
    return 1;
  }
  return 0;
}

TEST(ReplaceFileContents, InPlaceWritersTakeTurns) {
  TempDir dir;
  const auto target = InPlaceOnlyFile(dir, "shared.jpg", Bytes(1000, 1));

  // A writer that finds the file locked by another waits for it.
  const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t waiting = StartChild([&] { return WriteAsNobody(target, Bytes(2000, 2), held); });
  ::usleep(300 * 1000);
  EXPECT_EQ(::waitpid(waiting, nullptr, WNOHANG), 0) << "wrote through another writer's lock";
  EXPECT_EQ(ReadFile(target), Bytes(1000, 1));
  ::close(held);
  EXPECT_EQ(Reap(waiting), 0);
  EXPECT_EQ(ReadFile(target), Bytes(2000, 2));

  // Two writers at once, a long file and a short one: the file ends up as
  // one of them, never the short one followed by the long one's tail.
  const std::vector<std::uint8_t> longer = Bytes(400000, 3), shorter = Bytes(5000, 4);
  for (int round = 0; round < 10; ++round) {
    const pid_t a = StartChild([&] { return WriteAsNobody(target, longer); });
    const pid_t b = StartChild([&] { return WriteAsNobody(target, shorter); });
    EXPECT_EQ(Reap(a), 0);
    EXPECT_EQ(Reap(b), 0);
    const std::vector<std::uint8_t> now = ReadFile(target);
    ASSERT_TRUE(now == longer || now == shorter) << "round " << round << ": " << now.size() << " bytes";
  }
  EXPECT_EQ(EntriesIn(target.parent_path()), 1u);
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
  EXPECT_TRUE(FailsWith([&] { ReplaceFileContents((dir / "sub").string(), Bytes(5, 1)); },
                        FailureKind::InputOutput, "destination is not a regular file"));
  const std::string nowhere = (dir / "nowhere" / "x.jpg").string();
  EXPECT_TRUE(FailsWith([&] { ReplaceFileContents(nowhere, Bytes(5, 1)); }, FailureKind::InputOutput,
                        "cannot open folder"));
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
  EXPECT_TRUE(FailsWith([&] { return ReadRegularFile((dir / "fifo").string()); },
                        FailureKind::InputOutput, "not a regular file"));
  EXPECT_TRUE(FailsWith([] { return ReadRegularFile("/dev/zero"); }, FailureKind::InputOutput,
                        "not a regular file"));
  EXPECT_EQ(ReadRegularFile((dir / "f").string()), std::vector<std::uint8_t>{1});
}

TEST(ReadRegularFile, ReadsWhatTheFileHeldWhenOpened) {
  // /proc files say they are empty however much they hold, like a file that
  // grows after it was opened.
  if (fs::exists("/proc/self/status")) {
    EXPECT_TRUE(ReadRegularFile("/proc/self/status").empty());
  }
  // One buffer of the file's size, never regrown past it.
  TempDir dir;
  WriteFile(dir / "f", Bytes(100000, 9));
  const std::vector<std::uint8_t> data = ReadRegularFile((dir / "f").string());
  EXPECT_EQ(data, Bytes(100000, 9));
  EXPECT_EQ(data.capacity(), data.size());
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

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "QorImgMan/file_checks.h"
#include "raster/files/file_io.h"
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

// Bytes that differ between any two places a whole number of blocks or
// pages apart, so that a piece landing in the wrong place shows.
std::vector<std::uint8_t> Unrepeating(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ 0x5A);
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

// Calls a writer process can be made to see refused, so that the rarer ways
// of writing a file are taken where the file system offers the usual one.
enum Refused : unsigned {
  kUnnamedFiles = 1,  // as on a file system without O_TMPFILE
  kLinks = 2,         // as for a caller without /proc, or a folder out of entries
  kNewNames = 4,      // as in a folder that takes no more names
  kWritesAt = 8,      // as on a disk that fails every write at an offset
};

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;  // no filter written for it
#endif

// Installs the refusals in this process for good; false where the kernel
// lets no filter be installed.
bool RefuseFromNowOn(unsigned refused) {
  if (refused == 0) return true;
  if (kArch == 0) return false;
  constexpr std::uint32_t kUnnamedFileFlag = 020000000;  // the bit O_TMPFILE adds to O_DIRECTORY
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const auto refuse_open_with = [&](std::uint32_t flag, std::uint32_t error) {
    // The flags' low word: both architectures are little-endian.
    program.insert(program.end(),
                   {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
                    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error)});
  };
  if (refused & kUnnamedFiles) refuse_open_with(kUnnamedFileFlag, EOPNOTSUPP);
  if (refused & kNewNames) refuse_open_with(O_CREAT, EACCES);
  if (refused & kWritesAt) {
    program.insert(program.end(),
                   {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO)});
  }
  if (refused & kLinks) {
    program.insert(program.end(),
                   {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT)});
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Each way a replacement can take, and what its writer must be denied to
// take it.
struct WriteWay {
  const char* what;
  unsigned refused;
  bool in_place_only;  // the writer may not add names to the folder, nor is it root
  bool keeps_inode;
  bool name_while_open;  // a hidden name stands beside the file until Commit
};
constexpr WriteWay kWriteWays[] = {
    {"unnamed file", 0, false, false, false},
    {"named temporary", kUnnamedFiles, false, false, true},
    {"unnamed file copied to a named one", kLinks, false, false, false},
    {"unnamed file copied in place", kLinks | kNewNames, false, true, false},
    {"in place", 0, true, true, false},
};

constexpr int kCannotRefuse = 77;

// Where each way writes: a file anyone may write, either in a folder of
// its own or in one the writer may not add names to.
fs::path TargetFor(const TempDir& dir, const WriteWay& way,
                   const std::vector<std::uint8_t>& old) {
  if (way.in_place_only) return InPlaceOnlyFile(dir, "photo.jpg", old);
  fs::create_directory(dir / "out");
  WriteFile(dir / "out" / "photo.jpg", old);
  return dir / "out" / "photo.jpg";
}

// Runs `body` as the writer of `way`; kCannotRefuse when the way cannot be
// forced here.
int AsWriterOf(const WriteWay& way, const std::function<int()>& body) {
  return InChild([&] {
    if (way.in_place_only && !BecomeUnprivileged()) return 2;
    if (!RefuseFromNowOn(way.refused)) return kCannotRefuse;
    return body();
  });
}

std::map<std::string, std::vector<std::uint8_t>> Listing(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

// Irregular pieces, an empty one among them, that together make `bytes`.
void WriteInPieces(FileReplacement& replacement, const std::vector<std::uint8_t>& bytes) {
  const std::span<const std::uint8_t> all(bytes);
  std::size_t at = 0;
  for (const std::size_t size : {0u, 1u, 4095u, 70001u}) {
    replacement.Write(all.subspan(at, size));
    at += size;
  }
  replacement.Write(all.subspan(at));
}

bool Throws(const std::function<void()>& action) {
  try {
    action();
  } catch (const RasterError&) {
    return true;
  }
  return false;
}

TEST(FileReplacement, PiecesMakeTheSameFileAsOneWrite) {
  // Over a megabyte, so that every buffer on the way fills more than once.
  const std::vector<std::uint8_t> old = Bytes(3000, 4), replaced = Unrepeating(1300000);
  std::string untried;
  for (const WriteWay& way : kWriteWays) {
    SCOPED_TRACE(way.what);
    TempDir dir;
    const fs::path target = TargetFor(dir, way, old);
    const ino_t inode = InodeOf(target);
    const int status = AsWriterOf(way, [&] {
      FileReplacement replacement(target.string());
      WriteInPieces(replacement, replaced);
      replacement.Commit();
      return 0;
    });
    if (status == kCannotRefuse) {
      untried += std::string(way.what) + "; ";
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadFile(target), replaced);
    EXPECT_EQ(InodeOf(target) == inode, way.keeps_inode);
    EXPECT_EQ(EntriesIn(target.parent_path()), 1u);
  }
  if (!untried.empty()) GTEST_SKIP() << "cannot refuse calls here for " << untried;
}

TEST(FileReplacement, DroppedWithoutCommitLeavesTheFolderAsItWas) {
  const std::vector<std::uint8_t> old = Bytes(3000, 4);
  std::string untried;
  for (const WriteWay& way : kWriteWays) {
    if (way.refused & kLinks) continue;  // the same as the unnamed file until Commit
    SCOPED_TRACE(way.what);
    TempDir dir;
    const fs::path target = TargetFor(dir, way, old);
    const auto before = Listing(target.parent_path());
    const ino_t inode = InodeOf(target);
    const int status = AsWriterOf(way, [&] {
      {
        FileReplacement replacement(target.string());
        WriteInPieces(replacement, Bytes(200000, 6));
        // Until Commit the old file is whole, and only a named temporary
        // shows in the folder.
        if (ReadFile(target) != old) return 3;
        const std::size_t names = before.size() + (way.name_while_open ? 1 : 0);
        if (EntriesIn(target.parent_path()) != names) return 4;
      }
      return 0;
    });
    if (status == kCannotRefuse) {
      untried += std::string(way.what) + "; ";
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Listing(target.parent_path()), before);
    EXPECT_EQ(InodeOf(target), inode);
  }
  if (!untried.empty()) GTEST_SKIP() << "cannot refuse calls here for " << untried;
}

// With SIGXFSZ ignored, a write past the size limit fails with EFBIG, the
// way a full disk or a quota fails.
TEST(FileReplacement, FailedWriteBreaksTheReplacementAndLeavesNothing) {
  const std::vector<std::uint8_t> old = Bytes(3000, 4);
  std::string untried;
  for (const WriteWay& way : kWriteWays) {
    // Held in memory, the bytes meet the limit only at Commit (as in
    // SizeLimitFailsBeforeTheOldFileIsTouched); the copies differ from the
    // unnamed file only at Commit.
    if (way.in_place_only || (way.refused & kLinks)) continue;
    SCOPED_TRACE(way.what);
    TempDir dir;
    const fs::path target = TargetFor(dir, way, old);
    const auto before = Listing(target.parent_path());
    const int status = AsWriterOf(way, [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{16384, 16384};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      FileReplacement replacement(target.string());
      const std::vector<std::uint8_t> piece = Bytes(1000, 7);
      int written = 0;
      try {
        for (; written < 100; ++written) replacement.Write(piece);
        return 3;
      } catch (const RasterError& e) {
        if (e.kind() != FailureKind::InputOutput || written != 16) return 4;
      }
      const bool stays_broken = Throws([&] { replacement.Write(piece); }) &&
                                Throws([&] { replacement.Commit(); });
      return stays_broken ? 0 : 5;
    });
    if (status == kCannotRefuse) {
      untried += std::string(way.what) + "; ";
      continue;
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Listing(target.parent_path()), before);
  }
  if (!untried.empty()) GTEST_SKIP() << "cannot refuse calls here for " << untried;
}

// The space for a rewrite in place is reserved without lengthening the
// file, so a rewrite stopped before its first byte is written (here by a
// failing disk; a kill stops it the same way) leaves the old file as it was,
// not followed by zeros up to the new length.
TEST(FileReplacement, InPlaceReservationKeepsTheLength) {
  TempDir dir;
  const std::vector<std::uint8_t> old = Bytes(3000, 4);
  const fs::path target = InPlaceOnlyFile(dir, "photo.jpg", old);
  const int status = InChild([&] {
    if (!BecomeUnprivileged()) return 2;
    if (!RefuseFromNowOn(kWritesAt)) return kCannotRefuse;
    return Throws([&] { ReplaceFileContents(target.string(), Bytes(100000, 5)); }) ? 0 : 1;
  });
  if (status == kCannotRefuse) GTEST_SKIP() << "cannot refuse calls here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(target), old);
}

// A termination signal that arrives while the new file has its hidden name
// (here while the rename is held up by a seccomp listener) takes effect only
// once the rename is done: the destination is new and no name is left.
TEST(FileReplacement, TerminationWaitsUntilTheHiddenNameIsGone) {
  if (kArch == 0) GTEST_SKIP() << "no filter written for this architecture";
  TempDir dir;
  WriteFile(dir / "photo.jpg", Bytes(3000, 4));
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t pid = StartChild([&] {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_renameat
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    int listener = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
      listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                            SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (::write(channel[1], &listener, sizeof listener) != sizeof listener || listener < 0)
      return kCannotRefuse;
    ReplaceFileContents((dir / "photo.jpg").string(), Bytes(5000, 5));
    return 0;
  });
  ::close(channel[1]);
  int remote = -1;
  const bool got = ::read(channel[0], &remote, sizeof remote) == sizeof remote && remote >= 0;
  ::close(channel[0]);
  const int pidfd = got ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  const int listener =
      pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, remote, 0)) : -1;
  seccomp_notif request{};
  if (listener < 0 || ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
    ::kill(pid, SIGKILL);
    Reap(pid);
    GTEST_SKIP() << "no seccomp listener here";
  }
  EXPECT_EQ(EntriesIn(dir.path()), 2u) << "the rename is held up, the hidden name made";
  ::kill(pid, SIGTERM);
  ::usleep(200 * 1000);  // time enough for the signal to end a process that does not hold it back
  seccomp_notif_resp response{};
  response.id = request.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  EXPECT_EQ(Reap(pid), 100 + SIGTERM);
  ::close(listener);
  ::close(pidfd);
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), Bytes(5000, 5));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

// The bytes of a refused destination go nowhere, and the refusal comes
// only when they are all made.
TEST(FileReplacement, RefusalCanWaitForTheCommit) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const std::string folder = (dir / "sub").string();
  EXPECT_TRUE(FailsWith([&] { FileReplacement replacement(folder); }, FailureKind::InputOutput,
                        "destination is not a regular file"));
  FileReplacement replacement(folder, FileReplacement::Refusal::AtCommit);
  replacement.Write(Bytes(5000, 1));
  EXPECT_TRUE(FailsWith([&] { replacement.Commit(); }, FailureKind::InputOutput,
                        "destination is not a regular file"));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  EXPECT_EQ(EntriesIn(dir / "sub"), 0u);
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

TEST(OpenedFile, ReadsPiecesWithinTheSizeItHadWhenOpened) {
  TempDir dir;
  const fs::path path = dir / "f";
  const std::vector<std::uint8_t> contents = Unrepeating(100000);
  WriteFile(path, contents);
  const OpenedFile file(path.string());
  EXPECT_EQ(file.size(), 100000u);
  const auto piece_at = [&](std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> piece(n);
    file.ReadAt(offset, piece);
    return piece;
  };
  EXPECT_EQ(piece_at(54321, 1000),
            std::vector<std::uint8_t>(contents.begin() + 54321, contents.begin() + 55321));
  EXPECT_EQ(piece_at(99999, 1), std::vector<std::uint8_t>{contents.back()});
  EXPECT_TRUE(piece_at(100000, 0).empty());
  EXPECT_TRUE(FailsWith([&] { piece_at(99999, 2); }, FailureKind::Truncated, "truncated"));
  EXPECT_TRUE(FailsWith([&] { piece_at(200000, 1); }, FailureKind::Truncated, "truncated"));

  // Grown through another descriptor: the bytes added are not read.
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << "more";
  }
  EXPECT_EQ(file.size(), 100000u);
  EXPECT_TRUE(FailsWith([&] { piece_at(100000, 1); }, FailureKind::Truncated, "truncated"));
  EXPECT_EQ(file.ReadAll(), contents);

  // Cut short: a piece past the new end fails, one before it still reads,
  // and the whole file is what is left.
  ASSERT_EQ(::truncate(path.c_str(), 50000), 0);
  EXPECT_TRUE(FailsWith([&] { piece_at(49990, 20); }, FailureKind::Truncated, "truncated"));
  EXPECT_EQ(piece_at(100, 3), std::vector<std::uint8_t>(contents.begin() + 100, contents.begin() + 103));
  EXPECT_EQ(file.ReadAll(), std::vector<std::uint8_t>(contents.begin(), contents.begin() + 50000));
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

// Which file a destination name lets us write and how, checked as real
// unprivileged users: the suite runs as root, so each case drops to another
// identity in a forked child, as a victim or a caller without rights would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "QorImgMan/statuses.h"
#include "raster/files/destination.h"
#include "raster/files/file_io.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::MakeRgbaPng;
using test::FailsWith;
using test::ReadFile;
using test::RunQorimgman;
using test::TempDir;
using test::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kStranger = 4242;  // another user, owner of what the caller did not make
constexpr gid_t kStrangersGroup = 4243;
constexpr gid_t kExtraGroup = 4244;  // a supplementary group of the caller

#define REQUIRE_ROOT()                                                  \
  do {                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as others"; \
  } while (0)

const std::vector<std::uint8_t> kOld = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
const std::vector<std::uint8_t> kNew = {0xFF, 0xD8, 0xFF, 0xD9, 1, 2, 3};

// Runs `body` in a child process under another identity and returns its exit
// status (99: the identity could not be taken).
int AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int AsNobody(const std::function<int()>& body) { return AsUser(kNobody, kNogroup, {}, body); }

// 0: written, 1: refused.
int TryWrite(const fs::path& path) {
  try {
    ReplaceFileContents(path.string(), kNew);
  } catch (const RasterError&) {
    return 1;
  }
  return 0;
}

struct stat LstatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A folder the given user owns and may write, inside a test folder anyone may
// enter.
fs::path OwnedFolder(const TempDir& dir, const std::string& name, uid_t uid, mode_t mode = 0755) {
  ::chmod(dir.path().c_str(), 0755);
  const fs::path folder = dir / name;
  fs::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), uid, uid == kNobody ? kNogroup : 0), 0);
  EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  return folder;
}

void MakeFile(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
  WriteFile(p, kOld);
  ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void MakeLink(const std::string& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner == kNobody ? kNogroup : owner), 0);
}

TEST(Destination, RefusesWhatTheCallerCouldNotOpenForWriting) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  MakeFile(home / "readonly.jpg", kNobody, kNogroup, 0444);
  MakeFile(home / "roots.jpg", 0, 0, 0644);
  for (const char* name : {"readonly.jpg", "roots.jpg"}) {
    EXPECT_EQ(AsNobody([&] { return TryWrite(home / name); }), 1) << name;
    EXPECT_EQ(ReadFile(home / name), kOld) << name;
  }
  // Mode bits do not stop root, here as for the shell's `>`.
  EXPECT_EQ(TryWrite(home / "readonly.jpg"), 0);
  EXPECT_EQ(ReadFile(home / "readonly.jpg"), kNew);
}

TEST(Destination, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ::mkfifo((dir / "fifo").c_str(), 0666);
  fs::create_directory(dir / "folder");
  fs::create_symlink("fifo", dir / "to-fifo");
  fs::create_symlink("/dev/null", dir / "to-null");
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  fs::create_symlink("self", dir / "self");
  const std::pair<const char*, const char*> refusals[] = {
      {"fifo", "destination is not a regular file"}, {"folder", "destination is not a regular file"},
      {"to-fifo", "destination is not a regular file"}, {"to-null", "destination is not a regular file"},
      {"a", "too many links"}, {"self", "too many links"}};
  for (const auto& refusal : refusals) {
    const fs::path target = dir / refusal.first;
    EXPECT_TRUE(FailsWith([&] { ReplaceFileContents(target.string(), kNew); },
                          FailureKind::InputOutput, refusal.second))
        << refusal.first;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_TRUE(fs::is_symlink(dir / "self"));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST(Destination, FollowsAsManyLinksAsTheKernelWould) {
  TempDir dir;
  WriteFile(dir / "end.jpg", kOld);
  auto chain = [&](const std::string& prefix, int links) {
    std::string next = "end.jpg";
    for (int i = links; i >= 1; --i) {
      const std::string name = prefix + std::to_string(i);
      fs::create_symlink(next, dir / name);
      next = name;
    }
    return dir / next;
  };
  EXPECT_EQ(ResolveDestination(chain("a", 40).string()).path, (dir / "end.jpg").string());
  const std::string too_long = chain("b", 41).string();
  EXPECT_TRUE(FailsWith([&] { return ResolveDestination(too_long); }, FailureKind::InputOutput,
                        "too many links"));
}

// yy/../y is x/y, as the kernel walks it; read as text it would be dir/y,
// which does not exist.
TEST(Destination, RelativeTargetsAreReadFromTheLinksFolder) {
  TempDir dir;
  fs::create_directories(dir / "x" / "y");
  fs::create_directory(dir / "z");
  WriteFile(dir / "z" / "photo.jpg", kOld);
  fs::create_symlink("x/y", dir / "yy");
  fs::create_symlink("../y/hop", dir / "x" / "y" / "out.jpg");
  fs::create_symlink("../../z/photo.jpg", dir / "x" / "y" / "hop");
  ReplaceFileContents((dir / "yy" / "out.jpg").string(), kNew);
  EXPECT_EQ(ReadFile(dir / "z" / "photo.jpg"), kNew);
  // yy/.. is x, where the link leads, not dir.
  ReplaceFileContents((dir / "yy" / ".." / "y" / "hop").string(), kOld);
  EXPECT_EQ(ReadFile(dir / "z" / "photo.jpg"), kOld);
  EXPECT_TRUE(fs::is_symlink(dir / "x" / "y" / "out.jpg"));
  EXPECT_TRUE(fs::is_symlink(dir / "x" / "y" / "hop"));
  EXPECT_FALSE(fs::exists(dir / "y"));
}

TEST(Destination, DanglingLinkGetsItsTargetCreated) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_symlink("sub/new.jpg", dir / "out.jpg");
  ReplaceFileContents((dir / "out.jpg").string(), kNew);
  EXPECT_TRUE(fs::is_symlink(dir / "out.jpg"));
  EXPECT_EQ(ReadFile(dir / "sub" / "new.jpg"), kNew);
  // A target in a missing folder cannot be created, and the link is kept.
  fs::create_symlink("gone/new.jpg", dir / "lost.jpg");
  EXPECT_TRUE(FailsWith([&] { ReplaceFileContents((dir / "lost.jpg").string(), kNew); },
                        FailureKind::InputOutput, "cannot open folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "lost.jpg"));
}

// The victim (nobody) writes to shared/out.jpg, a link to its own file, and
// to shared/sub/precious.txt, where shared/sub is a link to its home.
TEST(Destination, LinksInSharedStickyFoldersOnlyFromTrustedOwners) {
  REQUIRE_ROOT();
  struct Case {
    mode_t folder_mode;
    uid_t link_owner;
    bool followed;
  } const cases[] = {
      {01777, kStranger, false},  // planted by another user
      {01777, kNobody, true},     // the caller's own link
      {01777, 0, true},           // the folder's owner's link
      {0777, kStranger, true},    // without the sticky bit anyone may replace the link anyway
      {01775, kStranger, true},   // not world-writable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.folder_mode << std::dec << " link by "
                                    << c.link_owner);
    TempDir dir;
    const fs::path home = OwnedFolder(dir, "home", kNobody);
    const fs::path shared = OwnedFolder(dir, "shared", 0, c.folder_mode);
    MakeLink((home / "precious.txt").string(), shared / "out.jpg", c.link_owner);
    MakeLink(home.string(), shared / "sub", c.link_owner);
    for (const fs::path& written : {shared / "out.jpg", shared / "sub" / "precious.txt"}) {
      SCOPED_TRACE(written);
      MakeFile(home / "precious.txt", kNobody, kNogroup, 0644);
      EXPECT_EQ(AsNobody([&] { return TryWrite(written); }), c.followed ? 0 : 1);
      EXPECT_EQ(ReadFile(home / "precious.txt"), c.followed ? kNew : kOld);
    }
    EXPECT_TRUE(fs::is_symlink(shared / "out.jpg"));
    EXPECT_TRUE(fs::is_symlink(shared / "sub"));
  }
}

TEST(Destination, LinksFurtherAlongTheChainAreCheckedToo) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  const fs::path shared = OwnedFolder(dir, "shared", 0, 01777);
  MakeFile(home / "precious.txt", kNobody, kNogroup, 0644);
  MakeLink((shared / "hop").string(), home / "out.jpg", kNobody);
  MakeLink((home / "precious.txt").string(), shared / "hop", kStranger);
  EXPECT_EQ(AsNobody([&] { return TryWrite(home / "out.jpg"); }), 1);
  EXPECT_EQ(ReadFile(home / "precious.txt"), kOld);
}

// A refused destination is a failed save of either command.
TEST(Destination, TheProgramGivesTheSaveStatusForWhatItMayNotWrite) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  const fs::path shared = OwnedFolder(dir, "shared", 0, 01777);
  WriteFile(home / "in.png", MakeRgbaPng(2, 2, std::vector<std::uint8_t>(16, 0x80)));
  MakeFile(home / "readonly.jpg", kNobody, kNogroup, 0444);
  MakeFile(home / "precious.txt", kNobody, kNogroup, 0644);
  MakeLink((home / "precious.txt").string(), shared / "out.jpg", kStranger);
  MakeFile(shared / "planted.jpg", kStranger, kStrangersGroup, 0666);
  auto run = [&](const std::vector<std::string>& args) {
    return AsNobody([&] {
      const test::RunResult r = RunQorimgman(args, home);
      return r.out.empty() && r.err.empty() ? r.status : 98;
    });
  };
  const std::string in = "O=" + (home / "in.png").string();
  const std::string mark = "W=" + (home / "in.png").string();
  EXPECT_EQ(run({"WATERMARK", in, mark, "D=./readonly.jpg"}),
            ShellStatus(WatermarkStatus::SavingFailed));
  EXPECT_EQ(run({"PNG_TO_JPG", in, "D=" + (shared / "out.jpg").string()}),
            ShellStatus(PngToJpgStatus::ConvertingFailed));
  EXPECT_EQ(run({"WATERMARK", in, mark, "D=" + (shared / "planted.jpg").string()}),
            ShellStatus(WatermarkStatus::SavingFailed));
  EXPECT_EQ(ReadFile(home / "readonly.jpg"), kOld);
  EXPECT_EQ(ReadFile(home / "precious.txt"), kOld);
  EXPECT_EQ(ReadFile(shared / "planted.jpg"), kOld);
  EXPECT_EQ(run({"PNG_TO_JPG", in, "D=./mine.jpg"}), ShellStatus(PngToJpgStatus::Written));
}

// A file made in advance under the destination's name by someone else, in a
// folder where anyone may make names, would take the caller's bytes and stay
// readable by its maker; written as nobody unless `as_root`.
TEST(Destination, StrangersFileInASharedStickyFolderIsNotWritten) {
  REQUIRE_ROOT();
  struct Case {
    mode_t folder_mode;
    uid_t file_owner;
    bool as_root;
    bool written;
  } const cases[] = {
      {01777, kStranger, false, false},
      {01777, kStranger, true, false},  // whatever fs.protected_regular says, root too
      {01777, kNobody, false, true},    // the caller's own file
      {01777, 0, false, true},          // the folder owner's
      {0777, kStranger, false, true},   // not sticky
      {01775, kStranger, false, true},  // not world-writable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.folder_mode << std::dec << " file of "
                                    << c.file_owner << (c.as_root ? " as root" : ""));
    TempDir dir;
    const fs::path shared = OwnedFolder(dir, "shared", 0, c.folder_mode);
    MakeFile(shared / "out.jpg", c.file_owner, kStrangersGroup, 0666);
    const int got = c.as_root ? TryWrite(shared / "out.jpg")
                              : AsNobody([&] { return TryWrite(shared / "out.jpg"); });
    EXPECT_EQ(got, c.written ? 0 : 1);
    EXPECT_EQ(ReadFile(shared / "out.jpg"), c.written ? kNew : kOld);
    if (!c.written) {
      EXPECT_EQ(LstatOf(shared / "out.jpg").st_uid, c.file_owner);
    }
  }
}

// Anyone who may read the file can hold a shared lock on it for as long as
// they like; the rewrite in place (the file has a second name) gives up.
TEST(Destination, AnotherUsersLockIsWaitedForOnlyAWhile) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  WriteFile(home / "in.png", MakeRgbaPng(2, 2, std::vector<std::uint8_t>(16, 0x80)));
  MakeFile(home / "out.jpg", kNobody, kNogroup, 0644);
  fs::create_hard_link(home / "out.jpg", home / "second-name.jpg");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::setgid(kStrangersGroup) == 0 && ::setuid(kStranger) == 0
                       ? ::open((home / "out.jpg").c_str(), O_RDONLY)
                       : -1;
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(30);  // longer than any bound worth having
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the lock holder did not start";
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  const int status = AsNobody([&] {
    const test::RunResult r =
        RunQorimgman({"PNG_TO_JPG", "O=" + (home / "in.png").string(), "D=./out.jpg"}, home);
    return r.out.empty() && r.err.empty() ? r.status : 98;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(status, ShellStatus(PngToJpgStatus::ConvertingFailed));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(ReadFile(home / "out.jpg"), kOld);
}

// Whether a new file could stand in for the old one, asked as nobody with
// one supplementary group, and as root.
TEST(Destination, RewritesInPlaceWhatANewFileCouldNotStandInFor) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    bool second_link;
    bool as_root;
    bool in_place;
  } const cases[] = {
      {"own file", kNobody, kNogroup, false, false, false},
      {"own file, supplementary group", kNobody, kExtraGroup, false, false, false},
      {"own file, foreign group", kNobody, kStrangersGroup, false, false, true},
      {"foreign owner", kStranger, kNogroup, false, false, true},
      {"hard link", kNobody, kNogroup, true, false, true},
      {"root, foreign owner", kStranger, kStrangersGroup, false, true, false},
      {"root, hard link", kStranger, kStrangersGroup, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path home = OwnedFolder(dir, "home", kNobody);
    MakeFile(home / "f.jpg", c.owner, c.group, 0666);
    if (c.second_link) fs::create_hard_link(home / "f.jpg", home / "g.jpg");
    auto ask = [&] { return ResolveDestination((home / "f.jpg").string()).in_place ? 1 : 0; };
    const int got = c.as_root ? ask() : AsUser(kNobody, kNogroup, {kExtraGroup}, ask);
    EXPECT_EQ(got, c.in_place ? 1 : 0);
  }
}

TEST(Destination, FileOwnedBySomeoneElseKeepsItsOwnerAndGroup) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  MakeFile(home / "team.jpg", kStranger, kNogroup, 0664);
  const ino_t inode = LstatOf(home / "team.jpg").st_ino;
  EXPECT_EQ(AsNobody([&] { return TryWrite(home / "team.jpg"); }), 0);
  const struct stat st = LstatOf(home / "team.jpg");
  EXPECT_EQ(ReadFile(home / "team.jpg"), kNew);
  EXPECT_EQ(st.st_uid, kStranger);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_ino, inode);
}

TEST(Destination, HardLinkedFileKeepsAllItsNames) {
  TempDir dir;
  WriteFile(dir / "a.jpg", kOld);
  fs::create_hard_link(dir / "a.jpg", dir / "b.jpg");
  ReplaceFileContents((dir / "a.jpg").string(), kNew);
  EXPECT_EQ(ReadFile(dir / "b.jpg"), kNew);
  EXPECT_EQ(LstatOf(dir / "a.jpg").st_nlink, 2u);
  EXPECT_EQ(LstatOf(dir / "a.jpg").st_ino, LstatOf(dir / "b.jpg").st_ino);
}

// system.posix_acl_access as the kernel reads and writes it: version 2, then
// (tag, permissions, id) entries in order of tag and id, all little-endian.
std::vector<char> AccessAcl(gid_t reader_group) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } const entries[] = {
      {0x01, 6, 0xFFFFFFFF},    // owner rw-
      {0x02, 6, kStranger},     // one more user, rw-
      {0x04, 4, 0xFFFFFFFF},    // owning group r--
      {0x08, 4, reader_group},  // one more group, r--
      {0x10, 6, 0xFFFFFFFF},    // mask rw-: what the mode's group bits show
      {0x20, 0, 0xFFFFFFFF},    // others ---
  };
  std::vector<char> v;
  auto put = [&](std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>(x >> (8 * i)));
  };
  put(2, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

std::vector<char> Attribute(const fs::path& p, const char* name) {
  std::vector<char> v(4096);
  const ssize_t n = ::getxattr(p.c_str(), name, v.data(), v.size());
  v.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return v;
}

// Sets a comment and an ACL; false where the file system cannot hold them.
std::vector<char> Comment() {
  const std::string text = "taken at dawn";
  return {text.begin(), text.end()};
}

bool Decorate(const fs::path& p) {
  const std::vector<char> comment = Comment();
  const std::vector<char> acl = AccessAcl(kExtraGroup);
  return ::setxattr(p.c_str(), "user.comment", comment.data(), comment.size(), 0) == 0 &&
         ::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

TEST(Destination, CopiesTheAttributesTheCallerMaySet) {
  TempDir dir;
  WriteFile(dir / "from", kOld);
  WriteFile(dir / "to", kNew);
  if (!Decorate(dir / "from")) GTEST_SKIP() << "no user attributes or ACLs here";
  const bool trusted =
      ::geteuid() == 0 && ::setxattr((dir / "from").c_str(), "trusted.x", "1", 1, 0) == 0;
  {
    const int from = ::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open((dir / "to").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    CopyExtendedAttributes(from, to);
    ::close(from);
    ::close(to);
  }
  EXPECT_EQ(Attribute(dir / "to", "user.comment"), Comment());
  EXPECT_EQ(Attribute(dir / "to", "system.posix_acl_access"), AccessAcl(kExtraGroup));
  EXPECT_EQ(LstatOf(dir / "to").st_mode & 0070, 0060u);  // the mask
  // Attributes of the administrator's own are not ours to carry over.
  if (trusted) {
    EXPECT_TRUE(Attribute(dir / "to", "trusted.x").empty());
  }
}

TEST(Destination, ReplacedFileKeepsItsAttributesAndACL) {
  TempDir dir;
  WriteFile(dir / "photo.jpg", kOld);
  ::chmod((dir / "photo.jpg").c_str(), 0640);
  if (!Decorate(dir / "photo.jpg")) GTEST_SKIP() << "no user attributes or ACLs here";
  ReplaceFileContents((dir / "photo.jpg").string(), kNew);
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), kNew);
  EXPECT_EQ(Attribute(dir / "photo.jpg", "user.comment"), Comment());
  // Without its ACL the mode's group bits (the mask, rw-) would become the
  // owning group's own rights, where the ACL gave it r--.
  EXPECT_EQ(Attribute(dir / "photo.jpg", "system.posix_acl_access"), AccessAcl(kExtraGroup));
  EXPECT_EQ(LstatOf(dir / "photo.jpg").st_mode & 07777, 0660u);
}

// The file's ACL as getfacl prints it, without the header.
std::string Getfacl(const fs::path& p) {
  std::string out;
  if (FILE* pipe = ::popen(("getfacl -c -n -p '" + p.string() + "' 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// False where setfacl is missing or the file system refuses ACLs.
bool Setfacl(const std::string& args, const fs::path& p) {
  return std::system(("setfacl " + args + " '" + p.string() + "' 2>/dev/null").c_str()) == 0;
}

// A folder whose default ACL names another user: its new files inherit
// that user as a reader, which the file they replace never had.
TEST(Destination, ReplacedFileHasExactlyTheOldFilesAcl) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  if (!Setfacl("-d -m u:4242:rw", dir / "shared")) GTEST_SKIP() << "no setfacl, or no ACLs here";
  const fs::path plain = dir / "shared" / "plain.jpg", own = dir / "shared" / "own.jpg";
  MakeFile(plain, ::geteuid(), ::getegid(), 0640);
  MakeFile(own, ::geteuid(), ::getegid(), 0640);
  // Made in the folder, they inherited its default ACL too.
  ASSERT_TRUE(Setfacl("-b", plain));
  ASSERT_TRUE(Setfacl("-b -m u:4244:r,g::-,m::rw", own));
  const std::string own_acl = Getfacl(own);
  ASSERT_NE(own_acl.find("user:4244:r--"), std::string::npos);
  const std::pair<fs::path, std::string> cases[] = {
      {plain, "user::rw-\ngroup::r--\nother::---\n\n"},
      {own, own_acl},
  };
  for (const auto& [file, acl] : cases) {
    SCOPED_TRACE(file);
    ReplaceFileContents(file.string(), kNew);
    EXPECT_EQ(ReadFile(file), kNew);
    EXPECT_EQ(Getfacl(file), acl);
  }
}

// With few descriptors left, the attributes are carried in full or the old
// file stays as it was: never a new file with some of them lost.
TEST(Destination, FewDescriptorsNeverLoseAnAttribute) {
  TempDir dir;
  const fs::path file = dir / "photo.jpg";
  WriteFile(file, kOld);
  const std::vector<char> comment = Comment();
  if (!Setfacl("-m u:4242:rw,g::-,m::rw", file) ||
      ::setxattr(file.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0)
    GTEST_SKIP() << "no setfacl, or no ACLs or user attributes here";
  const std::string acl = Getfacl(file);
  bool some_written = false;
  for (const rlim_t descriptors : {rlim_t{4}, rlim_t{5}, rlim_t{6}, rlim_t{8}}) {
    SCOPED_TRACE(testing::Message() << "ulimit -n " << descriptors);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close_range(3, ~0U, 0);
      const rlimit limit{descriptors, descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      ::_exit(TryWrite(file));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1);
    const bool written = WEXITSTATUS(status) == 0;
    some_written |= written;
    EXPECT_EQ(ReadFile(file), written ? kNew : kOld);
    EXPECT_EQ(Getfacl(file), acl);
    EXPECT_EQ(Attribute(file, "user.comment"), comment);
    WriteFile(file, kOld);
  }
  EXPECT_TRUE(some_written);
}

// The caller may write the file but not read its user attribute, so a new
// file could not carry it: the save fails rather than lose it.
TEST(Destination, AttributeThatCannotBeCarriedKeepsTheOldFile) {
  REQUIRE_ROOT();
  TempDir dir;
  const fs::path home = OwnedFolder(dir, "home", kNobody);
  const fs::path file = home / "photo.jpg";
  MakeFile(file, kNobody, kNogroup, 0200);
  const std::vector<char> comment = Comment();
  if (::setxattr(file.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  EXPECT_EQ(AsNobody([&] { return TryWrite(file); }), 1);
  EXPECT_EQ(ReadFile(file), kOld);
  EXPECT_EQ(Attribute(file, "user.comment"), comment);
}

}  // namespace
}  // namespace qim

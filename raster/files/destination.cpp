#include "raster/files/destination.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "raster/raster_error.h"

namespace qim {

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool shared_sticky(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

// In a sticky folder anyone may write, a link is trusted only when the
// caller or the folder's owner made it: anyone else could have planted it
// to turn our write against a file of the caller's. The kernel applies the
// same rule only when fs.protected_symlinks is set; we apply it always.
void check_link_may_be_followed(const struct stat& folder, const struct stat& link) {
  if (!shared_sticky(folder)) return;
  if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return;
  throw RasterError(FailureKind::InputOutput, "untrusted link in a shared folder");
}

// Anyone may create a file under a name in such a folder before we get to
// it, and the file would then take our bytes and stay theirs to read. The
// kernel refuses to open it only when fs.protected_regular is set; we
// refuse it always.
void check_file_may_be_written(const struct stat& folder, const struct stat& file) {
  if (!shared_sticky(folder)) return;
  if (file.st_uid == ::geteuid() || file.st_uid == folder.st_uid) return;
  throw RasterError(FailureKind::InputOutput, "another user's file in a shared folder");
}

std::string read_link(int folder, const std::string& name) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) throw RasterError(FailureKind::InputOutput, "cannot read link");
  if (static_cast<std::size_t>(n) == buffer.size())
    throw RasterError(FailureKind::InputOutput, "link target too long");
  if (n == 0) throw RasterError(FailureKind::InputOutput, "empty link");
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Whether a path's text ends in a folder rather than a name: "x/", "x/.",
// "..".
bool names_a_folder(std::string_view path) {
  if (path.empty() || path.back() == '/') return true;
  const auto slash = path.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// The lookup the kernel would make, a name at a time, holding the folder
// reached so far open, so that every link on the way, the folders' own
// included, is seen and judged where it stands.
class PathWalk {
 public:
  explicit PathWalk(const std::string& path) {
    if (path.empty()) throw RasterError(FailureKind::InputOutput, "no destination");
    if (names_a_folder(path))
      throw RasterError(FailureKind::InputOutput, "destination names a folder");
    start_at(path);
    push(path);
  }

  Destination resolve() {
    for (;;) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (pending_.empty()) {
        if (auto d = last(name)) return std::move(*d);
      } else {
        step_into(name);
      }
    }
  }

 private:
  void start_at(const std::string& path) {
    absolute_ = path.front() == '/';
    folder_ = FileDescriptor(::open(absolute_ ? "/" : ".", kFolderFlags));
    if (absolute_) text_.clear();
    examine_folder();
  }

  void examine_folder() {
    if (!folder_.valid()) throw RasterError(FailureKind::InputOutput, "cannot open folder");
    if (::fstat(folder_.get(), &folder_st_) != 0)
      throw RasterError(FailureKind::InputOutput, "cannot examine destination folder");
  }

  // Puts the names of `path` in front of those still to walk.
  void push(const std::string& path) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(at, end - at);
      if (!name.empty() && name != ".") names.push_back(name);
      at = end + 1;
    }
    pending_.insert(pending_.end(), names.rbegin(), names.rend());
  }

  // Follows the link `name` in the current folder; its target is read from
  // that folder, exactly as the kernel reads it.
  std::string follow(const std::string& name, const struct stat& link) {
    if (++hops_ > kMaxLinkHops) throw RasterError(FailureKind::InputOutput, "too many links");
    check_link_may_be_followed(folder_st_, link);
    std::string target = read_link(folder_.get(), name);
    if (target.front() == '/') start_at(target);
    push(target);
    return target;
  }

  std::optional<struct stat> stat_of(const std::string& name) {
    struct stat st;
    if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno != ENOENT) throw RasterError(FailureKind::InputOutput, "cannot examine destination");
    return std::nullopt;
  }

  void step_into(const std::string& name) {
    if (name != "..") {
      const std::optional<struct stat> st = stat_of(name);
      if (st && S_ISLNK(st->st_mode)) {
        follow(name, *st);
        return;
      }
    }
    // O_NOFOLLOW: a link swapped in since it was examined is not a folder.
    folder_ = FileDescriptor(::openat(folder_.get(), name.c_str(), kFolderFlags));
    examine_folder();
    // The folders walked so far hold no links, so ".." takes back a name.
    if (name != "..")
      text_.push_back(name);
    else if (!text_.empty() && text_.back() != "..")
      text_.pop_back();
    else if (!absolute_)
      text_.push_back(name);
  }

  // The destination's own name: the file, the link to follow, or the name to
  // create.
  std::optional<Destination> last(const std::string& name) {
    if (name == "..")
      throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
    const std::optional<struct stat> st = stat_of(name);
    if (st && S_ISLNK(st->st_mode)) {
      // A link to ".", "x/" or ".." names a folder.
      const std::string target = follow(name, *st);
      if (pending_.empty() || names_a_folder(target))
        throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
      return std::nullopt;
    }
    if (st && !S_ISREG(st->st_mode))
      throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
    Destination d;
    for (const std::string& folder : text_) d.path += folder + "/";
    d.path = (absolute_ ? "/" : "") + d.path + name;
    d.name = name;
    d.folder = std::move(folder_);
    if (st) {
      d.exists = true;
      open_existing(d);
    }
    return d;
  }

  // Asks the kernel itself whether an open for writing would be allowed, so
  // that mode bits, ACLs, read-only mounts and immutable files all count. No
  // O_TRUNC: the file is not touched. The opened file is the one we will be
  // writing, and it stays open for that.
  void open_existing(Destination& d) {
    d.file = FileDescriptor(::openat(d.folder.get(), d.name.c_str(),
                                     O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    d.writable = d.file.valid();
    if (!d.writable) {
      // A lease holder is asked to let go only once permission was granted.
      if (errno == EWOULDBLOCK)
        d.file = FileDescriptor(
            ::openat(d.folder.get(), d.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!d.file.valid())
        throw RasterError(FailureKind::InputOutput, "destination is not writable");
    }
    if (::fstat(d.file.get(), &d.old) != 0)
      throw RasterError(FailureKind::InputOutput, "cannot examine destination");
    if (!S_ISREG(d.old.st_mode))
      throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
    check_file_may_be_written(folder_st_, d.old);
  }

  FileDescriptor folder_;
  struct stat folder_st_ {};
  bool absolute_ = false;
  std::vector<std::string> text_;     // the folders walked, as names
  std::vector<std::string> pending_;  // the names still to walk, the next one last
  int hops_ = 0;
};

bool caller_may_give_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// A new file can stand in for the old one only if it can carry the same
// owner and group and no other name still leads to the old one.
bool must_write_in_place(const struct stat& old) {
  if (old.st_nlink > 1) return true;
  if (::geteuid() == 0) return false;
  return old.st_uid != ::geteuid() || !caller_may_give_group(old.st_gid);
}

bool is_copied_attribute(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("security.") ||
         name == "system.posix_acl_access";
}

// flistxattr/fgetxattr answer with a size, then the data; the data may grow
// in between, so a short buffer (ERANGE) means asking again.
template <typename Call>
bool read_sized(std::vector<char>& out, Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

}  // namespace

Destination ResolveDestination(const std::string& path) {
  Destination d = PathWalk(path).resolve();
  if (d.exists) d.in_place = must_write_in_place(d.old);
  return d;
}

void CopyExtendedAttributes(int from_fd, int to_fd) {
  std::vector<char> names;
  if (!read_sized(names, [&](char* buf, std::size_t n) { return ::flistxattr(from_fd, buf, n); })) {
    // A file system without extended attributes has none to carry.
    if (errno == ENOTSUP) return;
    throw RasterError(FailureKind::InputOutput, "cannot read attributes");
  }
  std::vector<char> value;
  const std::string_view list(names.data(), names.size());
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\0', at);
    if (end == std::string_view::npos) end = list.size();
    const std::string name(list.substr(at, end - at));
    at = end + 1;
    if (!is_copied_attribute(name)) continue;
    const bool read = read_sized(value, [&](char* buf, std::size_t n) {
      return ::fgetxattr(from_fd, name.c_str(), buf, n);
    });
    if (!read) {
      if (errno == ENODATA) continue;  // removed since it was listed
      throw RasterError(FailureKind::InputOutput, "cannot read attribute");
    }
    if (::fsetxattr(to_fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // What the caller may not set (a foreign security label, file
    // capabilities without the privilege) is left to the defaults.
    if (errno == EPERM || (errno == EACCES && name.starts_with("security.")))
      continue;
    throw RasterError(FailureKind::InputOutput, "cannot carry attribute");
  }
}

}  // namespace qim

#include "raster/destination.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include "raster/raster_error.h"

namespace qim {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder that holds a name, with its trailing slash; empty for the
// current folder.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct stat stat_folder(const std::string& folder) {
  struct stat st;
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
    throw RasterError(FailureKind::InputOutput, "cannot examine destination folder");
  return st;
}

// In a sticky folder anyone may write, a link is trusted only when the
// caller or the folder's owner made it: anyone else could have planted it
// to turn our write against a file of the caller's. The kernel applies the
// same rule only when fs.protected_symlinks is set; we apply it always.
void check_link_may_be_followed(const std::string& link, const struct stat& link_st) {
  const struct stat folder = stat_folder(folder_of(link));
  const bool shared_sticky = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  if (!shared_sticky) return;
  if (link_st.st_uid == ::geteuid() || link_st.st_uid == folder.st_uid) return;
  throw RasterError(FailureKind::InputOutput, "untrusted link in a shared folder");
}

std::string read_link(const std::string& link) {
  std::vector<char> buffer(PATH_MAX);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) throw RasterError(FailureKind::InputOutput, "cannot read link");
  if (static_cast<std::size_t>(n) == buffer.size())
    throw RasterError(FailureKind::InputOutput, "link target too long");
  if (n == 0) throw RasterError(FailureKind::InputOutput, "empty link");
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// A relative target is relative to the folder holding the link, exactly as
// the kernel reads it; "folder/../x" is looked up the same way it would.
std::string follow(const std::string& link) {
  const std::string target = read_link(link);
  return target.front() == '/' ? target : folder_of(link) + target;
}

// Asks the kernel itself whether an open for writing would be allowed, so
// that mode bits, ACLs, read-only mounts and immutable files all count. No
// O_TRUNC: the file is not touched. Returns the opened file's status, which
// is the file we will actually be writing.
struct stat check_writable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd.valid()) {
    // A lease holder is asked to let go only once permission was granted.
    if (errno == EWOULDBLOCK && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st;
    throw RasterError(FailureKind::InputOutput, "destination is not writable");
  }
  if (::fstat(fd.get(), &st) != 0)
    throw RasterError(FailureKind::InputOutput, "cannot examine destination");
  if (!S_ISREG(st.st_mode))
    throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
  return st;
}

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
  if (path.empty()) throw RasterError(FailureKind::InputOutput, "no destination");
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT)
        throw RasterError(FailureKind::InputOutput, "cannot examine destination");
      // A dangling link names the file to create; the link stays.
      if (current.back() == '/')
        throw RasterError(FailureKind::InputOutput, "destination names a folder");
      Destination d;
      d.path = current;
      return d;
    }
    if (S_ISLNK(st.st_mode)) {
      check_link_may_be_followed(current, st);
      current = follow(current);
      continue;
    }
    if (!S_ISREG(st.st_mode))
      throw RasterError(FailureKind::InputOutput, "destination is not a regular file");
    Destination d;
    d.path = current;
    d.exists = true;
    d.old = check_writable(current);
    d.in_place = must_write_in_place(d.old);
    return d;
  }
  throw RasterError(FailureKind::InputOutput, "too many links");
}

void CopyExtendedAttributes(int from_fd, int to_fd) {
  std::vector<char> names;
  if (!read_sized(names, [&](char* buf, std::size_t n) { return ::flistxattr(from_fd, buf, n); }))
    return;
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
    // What the caller may not set (a foreign security label, file
    // capabilities without the privilege) is left to the defaults.
    if (read) (void)::fsetxattr(to_fd, name.c_str(), value.data(), value.size(), 0);
  }
}

}  // namespace qim

#include "raster/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "raster/destination.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A name in the destination's folder that is removed again on every path
// that does not rename it over the destination.
class TemporaryName {
 public:
  TemporaryName(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void commit() { committed_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  bool committed_ = false;
};

// Writes at explicit offsets from the start, so an in-place rewrite never
// depends on where the file position happens to be.
bool write_all_from_start(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t n = ::pwrite(fd, bytes.data() + done, chunk, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
    return bits;
  // Without the kernel's generator (early boot), uniqueness is all a retry
  // on EEXIST needs; the names need not be unpredictable.
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  bits = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
         (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
  return bits;
}

// Short and hidden whatever the destination's own name, so it always fits
// within NAME_MAX.
std::string random_hidden_name() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz012345";
  std::uint64_t bits = random_bits();
  std::string name = ".qim-";
  for (int i = 0; i < 12; ++i, bits >>= 5) name += kDigits[bits & 31];
  return name;
}

constexpr int kNameAttempts = 100;

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Kernels and file systems without unnamed files answer with one of these;
// any other failure means no new file can be made in the folder at all.
bool unnamed_files_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

std::string proc_name_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

UniqueFd open_unnamed_file(int dir_fd) {
  return UniqueFd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

// Returns an invalid descriptor (errno set) when no name could be created.
UniqueFd open_named_file(int dir_fd, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = random_hidden_name();
    UniqueFd fd(::openat(dir_fd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// Root may link the descriptor directly, which needs no /proc and is the
// shortest way; anyone else goes through the descriptor's /proc name.
bool link_with_name(int fd, int dir_fd, const std::string& name) {
  if (::geteuid() == 0 && ::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(AT_FDCWD, proc_name_of(fd).c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives the finished unnamed file a name, which exists only until the
// rename; empty when it cannot have one.
std::string link_unnamed_file(int fd, int dir_fd) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = random_hidden_name();
    if (link_with_name(fd, dir_fd, name)) return name;
    if (errno != EEXIST) break;
  }
  return std::string();
}

// A replaced file keeps its mode, extended attributes and, where we may give
// it back, its owner; a new one gets what open(2) would have given it.
void carry_over_attributes(int fd, const Destination& dest) {
  if (!dest.exists) {
    if (::fchmod(fd, 0666 & ~current_umask()) != 0)
      throw RasterError(FailureKind::InputOutput, "cannot set mode");
    return;
  }
  // Only root can give the file back to its owner; for anyone else the
  // owner is already right or cannot be changed.
  if (::fchown(fd, dest.old.st_uid, dest.old.st_gid) != 0) { /* keep our own ownership */ }
  if (::fchmod(fd, dest.old.st_mode & 07777) != 0)
    throw RasterError(FailureKind::InputOutput, "cannot set mode");
  // After the mode: a mode set later would widen the access ACL it copies.
  // A file its owner may write but not read still has an ACL to carry.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd old(::open(dest.path.c_str(), O_RDONLY | kFlags));
  if (!old.valid()) old = UniqueFd(::open(dest.path.c_str(), O_WRONLY | kFlags));
  if (old.valid()) CopyExtendedAttributes(old.get(), fd);
}

void fill_new_file(int fd, const Destination& dest, std::span<const std::uint8_t> bytes) {
  carry_over_attributes(fd, dest);
  if (!write_all_from_start(fd, bytes) || !sync_file(fd))
    throw RasterError(FailureKind::InputOutput, "short write");
}

// Durability only: the rename already happened. A folder we may write but
// not read (mode 0333) cannot be opened to be synced on its own, so the
// whole file system is synced instead.
void sync_folder(const std::string& folder, int file_fd) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    ::fsync(dir.get());
  else
    ::syncfs(file_fd);
}

void rename_over(int dir_fd, TemporaryName& temp, const std::string& target) {
  if (::renameat(dir_fd, temp.name().c_str(), dir_fd, target.c_str()) != 0)
    throw RasterError(FailureKind::InputOutput, "cannot replace file");
  temp.commit();
}

// Returns false, having changed nothing, when no new file can be made in the
// destination's folder.
bool replace_by_rename(const Destination& dest, std::span<const std::uint8_t> bytes) {
  const std::string folder = folder_of(dest.path);
  const std::string target = name_in_folder(dest.path);
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw RasterError(FailureKind::InputOutput, "cannot open folder");

  UniqueFd file = open_unnamed_file(dir.get());
  if (file.valid()) {
    fill_new_file(file.get(), dest, bytes);
    const std::string name = link_unnamed_file(file.get(), dir.get());
    if (!name.empty()) {
      TemporaryName temp(dir.get(), name);
      rename_over(dir.get(), temp, target);
      sync_folder(folder, file.get());
      return true;
    }
    file.reset();  // a named file may still be possible where this one could not be linked
  } else if (!unnamed_files_unsupported(errno)) {
    return false;
  }
  std::string name;
  file = open_named_file(dir.get(), name);
  if (!file.valid()) return false;
  TemporaryName temp(dir.get(), name);
  fill_new_file(file.get(), dest, bytes);
  rename_over(dir.get(), temp, target);
  sync_folder(folder, file.get());
  return true;
}

off_t checked_length(std::size_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX))
    throw RasterError(FailureKind::TooLarge, "file too large");
  return static_cast<off_t>(size);
}

// Waits for any other writer of ours that is rewriting the same file.
void lock_exclusively(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) throw RasterError(FailureKind::InputOutput, "cannot lock file");
}

// Claims the blocks first so that a full disk or a size limit fails before
// the first old byte is overwritten, and gives back any length it added.
void reserve_space(int fd, off_t old_length, off_t new_length) {
  if (new_length <= 0) return;
  if (::posix_fallocate(fd, 0, new_length) != 0) {
    if (::ftruncate(fd, old_length) != 0) { /* nothing more can be done */ }
    throw RasterError(FailureKind::InputOutput, "no space for the file");
  }
}

// The last resort, where the file must keep its identity or no new file can
// be made beside it. Not atomic: a kill or power cut in the middle of the
// writing leaves a mixture of old and new bytes.
void rewrite_in_place(const Destination& dest, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(dest.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) throw RasterError(FailureKind::InputOutput, "cannot open file");
  lock_exclusively(fd.get());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw RasterError(FailureKind::InputOutput, "not a regular file");
  if (st.st_dev != dest.old.st_dev || st.st_ino != dest.old.st_ino)
    throw RasterError(FailureKind::InputOutput, "destination changed");
  const off_t new_length = checked_length(bytes.size());
  reserve_space(fd.get(), st.st_size, new_length);
  if (!write_all_from_start(fd.get(), bytes) || ::ftruncate(fd.get(), new_length) != 0 ||
      !sync_file(fd.get()))
    throw RasterError(FailureKind::InputOutput, "short write");
}

}  // namespace

std::vector<std::uint8_t> ReadRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) throw RasterError(FailureKind::InputOutput, "cannot open file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw RasterError(FailureKind::InputOutput, "not a regular file");
  // Bytes appended after the open are not part of what was opened; reading
  // on to the end could be led through an unbounded stream.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > SIZE_MAX)
    throw RasterError(FailureKind::TooLarge, "file too large");
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  } catch (const std::length_error&) {
    throw RasterError(FailureKind::TooLarge, "file too large");
  }
  std::size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RasterError(FailureKind::InputOutput, "read failed");
    if (n == 0) break;  // the file shrank since it was opened
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
  const Destination dest = ResolveDestination(path);
  if (!dest.in_place && replace_by_rename(dest, bytes)) return;
  if (!dest.exists) throw RasterError(FailureKind::InputOutput, "cannot create file");
  rewrite_in_place(dest, bytes);
}

}  // namespace qim

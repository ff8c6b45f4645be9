#include "raster/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "raster/raster_error.h"

namespace qim {
namespace {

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
  // Closes now so that a failing close (delayed write errors) is seen.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Removes the temporary file on every path that does not commit it.
class TemporaryName {
 public:
  explicit TemporaryName(std::string name) : name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!committed_) ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  void commit() { committed_ = true; }

 private:
  std::string name_;
  bool committed_ = false;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t n = ::write(fd, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Replacing a symbolic link's target, not the link itself, keeps the link.
std::string resolve_link(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return resolved;
    }
  }
  return path;
}

std::string directory_prefix(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void sync_directory(const std::string& prefix) {
  UniqueFd dir(::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // durability only; the rename already happened
}

void write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) throw RasterError("cannot create file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw RasterError("not a regular file");
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close())
    throw RasterError("short write");
}

}  // namespace

std::vector<std::uint8_t> ReadRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) throw RasterError("cannot open file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw RasterError("not a regular file");
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
      if (have == data.size()) data.resize(have + 65536);  // the file grew while we read it
      const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw RasterError("read failed");
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    data.resize(have);
  } catch (const std::bad_alloc&) {
    throw RasterError("out of memory");
  }
  return data;
}

void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string target = resolve_link(path);
  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) throw RasterError("destination is not a regular file");

  const std::string prefix = directory_prefix(target);
  const std::string base = target.substr(prefix.size());
  std::string pattern = prefix + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    write_in_place(target, bytes);
    return;
  }
  TemporaryName temp(pattern);

  if (exists) {
    // Only root can give the file back to its owner; for anyone else the
    // owner is already right or cannot be changed.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* keep our own ownership */ }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) throw RasterError("cannot set mode");
  } else if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) {
    throw RasterError("cannot set mode");
  }
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close())
    throw RasterError("short write");
  if (::rename(temp.name().c_str(), target.c_str()) != 0) throw RasterError("cannot replace file");
  temp.commit();
  sync_directory(prefix);
}

}  // namespace qim

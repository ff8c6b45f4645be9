#pragma once
// Deciding which file a destination name lets us write, and how: by renaming
// a new file over it, or by rewriting it where it stands.
#include <sys/stat.h>

#include <string>
#include <utility>

namespace qim {

// An open file or folder, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct Destination {
  // The file that receives the bytes, with every link on the way resolved:
  // the named file, or the file its links lead to (which need not exist yet).
  std::string path;
  // The folder that holds it, as it was when walked, and the file's name
  // there: everything later is done relative to this folder, so no link
  // swapped in after the walk can redirect it.
  FileDescriptor folder;
  std::string name;
  bool exists = false;
  struct stat old {};  // valid when `exists`
  // The existing file, held open from the check on: its attributes are
  // copied from it and an in-place rewrite writes through it. Open for
  // writing unless a lease kept that open from being made (`writable`).
  FileDescriptor file;
  bool writable = false;
  // Replacing the file by a new one would lose its owner or group, or cut
  // it off from its other hard links, so it must be rewritten in place.
  bool in_place = false;
};

// Walks the destination's path a name at a time, following its symbolic
// links (those used as folders too) where the rules for sticky
// world-writable folders allow, and refuses (RasterError) a destination that
// may not be written: a link that may not be followed, a link loop, a
// non-regular file, another user's file in a sticky world-writable folder,
// or an existing file the caller cannot open for writing.
[[nodiscard]] Destination ResolveDestination(const std::string& path);

// Copies the extended attributes the caller may set (user.*, security.*, and
// the access ACL) from one open file to another. An attribute that is not
// the caller's to set (a foreign security label, file capabilities without
// the privilege) is left out; any other that cannot be read or set fails
// (RasterError), so that nothing is lost silently.
void CopyExtendedAttributes(int from_fd, int to_fd);

}  // namespace qim

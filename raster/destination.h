#pragma once
// Deciding which file a destination name lets us write, and how: by renaming
// a new file over it, or by rewriting it where it stands.
#include <sys/stat.h>

#include <string>

namespace qim {

struct Destination {
  // The file that receives the bytes: the named file, or the file its
  // symbolic links lead to (which need not exist yet).
  std::string path;
  bool exists = false;
  struct stat old {};  // valid when `exists`
  // Replacing the file by a new one would lose its owner or group, or cut
  // it off from its other hard links, so it must be rewritten in place.
  bool in_place = false;
};

// Follows the destination's symbolic links where the rules for sticky
// world-writable folders allow, and refuses (RasterError) a destination that
// may not be written: a link that may not be followed, a link loop, a
// non-regular file, or an existing file the caller cannot open for writing.
[[nodiscard]] Destination ResolveDestination(const std::string& path);

// Copies the extended attributes the caller may set (user.*, security.*, and
// the access ACL) from one open file to another. Best effort: an attribute
// that cannot be read or set is skipped.
void CopyExtendedAttributes(int from_fd, int to_fd);

}  // namespace qim

#pragma once
// Whole-file reading and crash-safe replacement of a file's contents.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qim {

// Reads a regular file completely. Anything else (a directory, FIFO, device)
// fails, so a name like /dev/zero can never make the reader block or run on.
std::vector<std::uint8_t> ReadRegularFile(const std::string& path);

// Replaces `path` with `bytes` so that a failure at any point leaves the old
// file byte-identical: the bytes go to a new file in the same directory, are
// flushed, and the new file is renamed over the old one. A replaced file keeps
// its permission bits; a symbolic link keeps pointing at the file it names.
// Where no new file can be made in that directory but the destination itself
// is writable, the destination is rewritten in place.
void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qim

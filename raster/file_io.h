#pragma once
// Whole-file reading and crash-safe replacement of a file's contents.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qim {

// Reads a regular file as it was when opened: at most the size it had then,
// so a file that keeps growing cannot make the reader run on. Anything else
// (a directory, FIFO, device) fails, so a name like /dev/zero can never make
// the reader block.
[[nodiscard]] std::vector<std::uint8_t> ReadRegularFile(const std::string& path);

// Replaces `path` with `bytes` so that a failure at any point leaves the old
// file byte-identical and no other name behind: the bytes go to an unnamed
// file in the same folder, are flushed, get a short random name and are
// renamed over the old file. A replaced file keeps its permission bits and
// extended attributes; a symbolic link keeps pointing at the file it names.
// Where no new file can be made in that folder, or the file must keep its
// owner or hard links, the existing file is rewritten in place instead: its
// space is reserved first, so a full disk or size limit fails before
// anything is overwritten, and our writers take turns on it.
void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qim

#pragma once
// Whole-file reading and crash-safe replacement of a file's contents.
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qim {

// Reads a regular file as it was when opened: at most the size it had then,
// so a file that keeps growing cannot make the reader run on. Anything else
// (a directory, FIFO, device) fails, so a name like /dev/zero can never make
// the reader block.
[[nodiscard]] std::vector<std::uint8_t> ReadRegularFile(const std::string& path);

// New contents for `path`, written as they come, that replace the old file
// only on Commit, so that a failure at any point leaves the old file
// byte-identical and no other name behind: the bytes go to an unnamed file
// in the same folder, are flushed, get a short random name and are renamed
// over the old file. A replaced file keeps its permission bits and extended
// attributes; a symbolic link keeps pointing at the file it names. Where no
// new file can be made in that folder, or the file must keep its owner or
// hard links, the existing file is rewritten in place instead: the bytes
// are held in memory until Commit, its space is reserved first, so a full
// disk or size limit fails before anything is overwritten, and our writers
// take turns on it.
//
// Every failure is a RasterError. The destination is checked when the
// replacement is made, so one that may not be written fails before the
// first byte is produced, unless its refusal is kept for the Commit.
// Dropped without a successful Commit, nothing of the new contents remains
// anywhere.
class FileReplacement {
 public:
  // AtCommit takes the bytes of a destination that may not be written and
  // drops them, and only Commit fails: whatever fails while the bytes are
  // being made then comes first, as if they had been made before the
  // destination was looked at.
  enum class Refusal { Immediate, AtCommit };

  explicit FileReplacement(const std::string& path, Refusal refusal = Refusal::Immediate);
  ~FileReplacement();
  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;

  // Appends to the new contents. After a failure the replacement is broken:
  // every later Write and the Commit fail too.
  void Write(std::span<const std::uint8_t> bytes);
  // Flushes the new contents and puts them in the old file's place.
  void Commit();

 private:
  struct State;
  State& usable_state();
  std::unique_ptr<State> state_;
  std::exception_ptr refusal_;  // kept for the Commit; then there is no state
};

// The whole of `bytes` through one FileReplacement.
void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qim

#pragma once
// Reading regular files, whole or a piece at a time, and crash-safe
// replacement of a file's contents.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qim {

// A regular file opened for reading, as large as it was when opened: no
// read goes past that size, so a file that keeps growing cannot make a
// reader run on. Whether it is still the file first seen can be asked. Anything else (a directory, FIFO, device) fails to open, so
// a name like /dev/zero can never make a reader block. Reads go to explicit
// offsets and share no position, so several threads may read at once.
class OpenedFile {
 public:
  explicit OpenedFile(const std::string& path);
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;

  // The size at open.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Fills `out` with the bytes from `offset` on. Fails (Truncated) when they
  // reach past the size at open or the file has shrunk below them since.
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Every byte the file holds now, up to its size at open.
  [[nodiscard]] std::vector<std::uint8_t> ReadAll() const;

  // Whether the file still has the size, modification time and change time
  // it had when opened. A file written to since has a new change time,
  // which no one but the kernel can set.
  [[nodiscard]] bool UnchangedSinceOpen() const;

 private:
  // How many bytes from `offset` on went into `out`: fewer only where the
  // file ends.
  std::size_t ReadUpTo(std::uint64_t offset, std::span<std::uint8_t> out) const;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  // The modification and change times at open: seconds and nanoseconds each.
  std::array<std::int64_t, 4> times_{};
};

// The whole of a regular file as OpenedFile::ReadAll reads it.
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

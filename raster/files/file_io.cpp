#include "raster/files/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "raster/files/destination.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

using UniqueFd = FileDescriptor;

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

constexpr std::size_t kLargestCall = std::size_t{1} << 30;

std::size_t call_size(std::size_t left) { return left < kLargestCall ? left : kLargestCall; }

// The new file is only ever written in order, so its own position is all
// the bookkeeping it needs.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, call_size(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes at explicit offsets, so an in-place rewrite never depends on where
// the file position happens to be.
bool write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, call_size(bytes.size() - done),
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Only ever reads back what was written to our own file, so running out
// early is a failure like any other.
bool read_all_at(int fd, std::span<std::uint8_t> bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A piece at a time, so copying never holds the whole contents in memory.
bool copy_from_start(int from, int to, std::uint64_t length) {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t left = length - done;
    const auto piece = std::span(buffer).first(
        left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size());
    if (!read_all_at(from, piece, done) || !write_all_at(to, piece, done)) return false;
    done += piece.size();
  }
  return true;
}

// Bytes kept in memory in blocks of a fixed size: growing never copies
// what is already held, so the peak is the contents and one block.
class HeldBytes {
 public:
  void append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlockSize) start_block();
      std::vector<std::uint8_t>& block = blocks_.back();
      const std::size_t room = kBlockSize - block.size();
      const std::size_t taken = bytes.size() < room ? bytes.size() : room;
      block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      bytes = bytes.subspan(taken);
    }
  }

  bool write_from_start(int fd) const {
    std::uint64_t at = 0;
    for (const std::vector<std::uint8_t>& block : blocks_) {
      if (!write_all_at(fd, block, at)) return false;
      at += block.size();
    }
    return true;
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  void start_block() {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlockSize);
  }

  std::vector<std::vector<std::uint8_t>> blocks_;
};

// The new contents as they stand at Commit: held in memory, or already in
// an unnamed file that could not be given a name.
struct NewContents {
  const HeldBytes* held = nullptr;
  int file = -1;
  std::uint64_t length = 0;
};

bool write_contents(int fd, const NewContents& contents) {
  if (contents.file >= 0) return copy_from_start(contents.file, fd, contents.length);
  return contents.held->write_from_start(fd);
}

// Writeback of what has been written so far is started without waiting
// for it, so that the flush at the end waits only for the last piece. A
// hint: the flush still decides, and reports any failure.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{1} << 20;

void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                    SYNC_FILE_RANGE_WRITE);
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

// Readable too: should it never get a name, its contents are copied out.
UniqueFd open_unnamed_file(int dir_fd) {
  return UniqueFd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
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

// A replaced file keeps its mode, extended attributes and, where we may give
// it back, its owner; a new one gets what open(2) would have given it.
void carry_over_attributes(int fd, const Destination& dest) {
  if (!dest.exists) {
    if (::fchmod(fd, 0666 & ~current_umask()) != 0)
      throw RasterError(FailureKind::InputOutput, "cannot set mode");
    return;
  }
  // The folder's default ACL gave the new file an access ACL of its own,
  // which could name readers the old file never had: it goes, and the old
  // file's own ACL, if it had one, comes with the other attributes.
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != ENOTSUP)
    throw RasterError(FailureKind::InputOutput, "cannot drop inherited ACL");
  // Only root can give the file back to its owner; for anyone else the
  // owner is already right or cannot be changed.
  if (::fchown(fd, dest.old.st_uid, dest.old.st_gid) != 0) { /* keep our own ownership */ }
  if (::fchmod(fd, dest.old.st_mode & 07777) != 0)
    throw RasterError(FailureKind::InputOutput, "cannot set mode");
  // After the mode: a mode set later would widen the access ACL it copies.
  // From the descriptor held since the destination was checked, never a
  // second open, which could fail (no descriptors left) or find another
  // file.
  CopyExtendedAttributes(dest.file.get(), fd);
}

// Durability only: the rename already happened. A folder we may write but
// not read (mode 0333) cannot be opened to be synced on its own, so the
// whole file system is synced instead.
void sync_folder(int folder, int file_fd) {
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// The catchable ways to end the program, held back while a hidden name
// stands beside the destination: one arriving then takes effect once the
// name is gone. Blocking them in the calling thread is enough, because a
// job commits once its helper threads are done.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~TerminationSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Root may link the descriptor directly, which needs no /proc and is the
// shortest way; anyone else goes through the descriptor's /proc name.
bool link_with_name(int fd, int dir_fd, const char* name, const char* proc_name, bool as_root) {
  if (as_root && ::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return true;
  if (as_root && errno == EEXIST) return false;
  return ::linkat(AT_FDCWD, proc_name, dir_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the finished unnamed file a name and renames it over `target`, so
// that the name exists only between those two calls; false, with nothing
// changed, when it cannot have a name.
bool link_and_rename(int fd, int dir_fd, const std::string& target) {
  // Everything that can be made in advance is, to keep the window short.
  std::string name = random_hidden_name();
  const std::string proc_name = proc_name_of(fd);
  const bool as_root = ::geteuid() == 0;
  const TerminationSignalsHeld held;
  for (int attempt = 0;; ++attempt) {
    if (link_with_name(fd, dir_fd, name.c_str(), proc_name.c_str(), as_root)) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return false;
    name = random_hidden_name();
  }
  TemporaryName temp(dir_fd, std::move(name));
  rename_over(dir_fd, temp, target);
  return true;
}

off_t checked_length(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX))
    throw RasterError(FailureKind::TooLarge, "file too large");
  return static_cast<off_t>(size);
}

// How long a rewrite waits for the file's lock. Our own writers hold it
// only while writing and flushing; anyone who may merely read the file can
// hold a shared lock for ever, and must not make us wait for ever.
constexpr int kLockWaitMilliseconds = 5000;
constexpr int kLockPollMilliseconds = 10;

std::int64_t milliseconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits a bounded time for any other holder of the file's lock: another
// writer of ours that is rewriting the same file, or a reader.
void lock_exclusively(int fd) {
  const std::int64_t deadline = milliseconds_now() + kLockWaitMilliseconds;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw RasterError(FailureKind::InputOutput, "cannot lock file");
    if (milliseconds_now() >= deadline)
      throw RasterError(FailureKind::InputOutput, "file stays locked");
    const timespec pause{0, kLockPollMilliseconds * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

// Claims the blocks first so that a full disk or a size limit fails before
// the first old byte is overwritten. The length stays as it is until the
// new bytes are written, so a kill in between never shows a tail of zeros;
// the blocks claimed past the end are given back by cutting the file to
// its own length.
void reserve_space(int fd, off_t old_length, off_t new_length) {
  if (new_length <= 0) return;
  // A reservation that keeps the size is not held to the size limit, which
  // the writes would then meet part-way.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(new_length) > limit.rlim_cur)
    throw RasterError(FailureKind::InputOutput, "file size limit");
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_length) == 0) return;
  // A file system that cannot reserve blocks (EOPNOTSUPP) gets them the
  // slow way, which writes zeros and so must grow the file.
  const bool reserved = errno == EOPNOTSUPP && ::posix_fallocate(fd, 0, new_length) == 0;
  if (reserved) return;
  if (::ftruncate(fd, old_length) != 0) { /* nothing more can be done */ }
  throw RasterError(FailureKind::InputOutput, "no space for the file");
}

// The last resort, where the file must keep its identity or no new file can
// be made beside it. Not atomic: a kill or power cut in the middle of the
// writing leaves a mixture of old and new bytes.
// Writes through the descriptor held since the destination was checked, so
// it is the very file that was checked.
void rewrite_in_place(const Destination& dest, const NewContents& contents) {
  if (!dest.writable) throw RasterError(FailureKind::InputOutput, "cannot open file");
  const int fd = dest.file.get();
  lock_exclusively(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw RasterError(FailureKind::InputOutput, "cannot examine file");
  const off_t new_length = checked_length(contents.length);
  reserve_space(fd, st.st_size, new_length);
  if (!write_contents(fd, contents) || ::ftruncate(fd, new_length) != 0 || !sync_file(fd))
    throw RasterError(FailureKind::InputOutput, "short write");
}

}  // namespace

struct FileReplacement::State {
  enum class Way { UnnamedFile, NamedFile, InPlace };
  enum class Phase { Open, Broken, Committed };

  explicit State(const std::string& path);
  bool open_new_file();
  bool open_named_file_instead();
  void append(std::span<const std::uint8_t> bytes);
  void hold(std::span<const std::uint8_t> bytes);
  void finish();
  void finish_named_file();
  void finish_unnamed_file();

  Destination dest;  // holds the folder, closed after the name below is gone
  Way way = Way::InPlace;
  Phase phase = Phase::Open;
  UniqueFd file;
  std::optional<TemporaryName> name;
  HeldBytes held;  // in place only: the old file stays whole until Commit
  std::uint64_t length = 0;
  std::uint64_t written_back = 0;  // where writeback was last started
};

FileReplacement::State::State(const std::string& path)
    : dest(ResolveDestination(path)) {
  if (!dest.in_place && open_new_file()) return;
  if (!dest.exists) throw RasterError(FailureKind::InputOutput, "cannot create file");
  way = Way::InPlace;
}

// Returns false, having changed nothing, when no new file can be made in the
// destination's folder.
bool FileReplacement::State::open_new_file() {
  file = open_unnamed_file(dest.folder.get());
  if (file.valid()) {
    carry_over_attributes(file.get(), dest);
    way = Way::UnnamedFile;
    return true;
  }
  if (!unnamed_files_unsupported(errno)) return false;
  return open_named_file_instead();
}

// The name exists from here on and is removed again unless it is renamed
// over the destination.
bool FileReplacement::State::open_named_file_instead() {
  std::string chosen;
  UniqueFd named = open_named_file(dest.folder.get(), chosen);
  if (!named.valid()) return false;
  name.emplace(dest.folder.get(), std::move(chosen));
  file = std::move(named);
  carry_over_attributes(file.get(), dest);
  way = Way::NamedFile;
  return true;
}

void FileReplacement::State::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > UINT64_MAX - length)
    throw RasterError(FailureKind::TooLarge, "file too large");
  if (way == Way::InPlace)
    hold(bytes);
  else if (!write_all(file.get(), bytes))
    throw RasterError(FailureKind::InputOutput, "short write");
  length += bytes.size();
  if (way != Way::InPlace && length - written_back >= kWritebackBytes) {
    start_writeback(file.get(), written_back, length);
    written_back = length;
  }
}

void FileReplacement::State::hold(std::span<const std::uint8_t> bytes) {
  try {
    held.append(bytes);
  } catch (const std::bad_alloc&) {
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  }
}

void FileReplacement::State::finish() {
  switch (way) {
    case Way::InPlace:
      rewrite_in_place(dest, NewContents{&held, -1, length});
      return;
    case Way::NamedFile:
      finish_named_file();
      return;
    case Way::UnnamedFile:
      finish_unnamed_file();
      return;
  }
}

void FileReplacement::State::finish_named_file() {
  if (!sync_file(file.get())) throw RasterError(FailureKind::InputOutput, "short write");
  rename_over(dest.folder.get(), *name, dest.name);
  sync_folder(dest.folder.get(), file.get());
}

void FileReplacement::State::finish_unnamed_file() {
  if (!sync_file(file.get())) throw RasterError(FailureKind::InputOutput, "short write");
  if (link_and_rename(file.get(), dest.folder.get(), dest.name)) {
    sync_folder(dest.folder.get(), file.get());
    return;
  }
  // A named file may still be possible where this one could not be linked.
  // The unnamed one stays open until then: it holds the contents.
  const UniqueFd unnamed = std::move(file);
  if (open_named_file_instead()) {
    if (!copy_from_start(unnamed.get(), file.get(), length))
      throw RasterError(FailureKind::InputOutput, "short write");
    finish_named_file();
    return;
  }
  if (!dest.exists) throw RasterError(FailureKind::InputOutput, "cannot create file");
  rewrite_in_place(dest, NewContents{nullptr, unnamed.get(), length});
}

FileReplacement::FileReplacement(const std::string& path, Refusal refusal) {
  try {
    state_ = std::make_unique<State>(path);
  } catch (const RasterError&) {
    if (refusal == Refusal::Immediate) throw;
    refusal_ = std::current_exception();
  }
}

FileReplacement::~FileReplacement() = default;
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;

// A failure part-way leaves the replacement broken, so it can never commit
// contents with a piece missing.
FileReplacement::State& FileReplacement::usable_state() {
  if (!state_) throw InternalError("file replacement moved away");
  if (state_->phase == State::Phase::Committed)
    throw InternalError("file replacement already committed");
  if (state_->phase == State::Phase::Broken)
    throw RasterError(FailureKind::InputOutput, "an earlier write failed");
  return *state_;
}

void FileReplacement::Write(std::span<const std::uint8_t> bytes) {
  if (refusal_) return;
  State& state = usable_state();
  state.phase = State::Phase::Broken;
  state.append(bytes);
  state.phase = State::Phase::Open;
}

void FileReplacement::Commit() {
  if (refusal_) std::rethrow_exception(refusal_);
  State& state = usable_state();
  state.phase = State::Phase::Broken;
  state.finish();
  state.phase = State::Phase::Committed;
}

namespace {

std::array<std::int64_t, 4> TimesOf(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

OpenedFile::OpenedFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) throw RasterError(FailureKind::InputOutput, "cannot open file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw RasterError(FailureKind::InputOutput, "not a regular file");
  if (st.st_size < 0) throw RasterError(FailureKind::TooLarge, "file too large");
  size_ = static_cast<std::uint64_t>(st.st_size);
  times_ = TimesOf(st);
  fd_ = fd.release();
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), times_(other.times_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    times_ = other.times_;
  }
  return *this;
}

bool OpenedFile::UnchangedSinceOpen() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  return st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) == size_ && TimesOf(st) == times_;
}

std::size_t OpenedFile::ReadUpTo(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Bytes appended after the open are not part of what was opened.
  if (offset > size_) return 0;
  if (out.size() > size_ - offset) out = out.first(static_cast<std::size_t>(size_ - offset));
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + have, call_size(out.size() - have),
                              static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RasterError(FailureKind::InputOutput, "read failed");
    if (n == 0) break;  // the file shrank since it was opened
    have += static_cast<std::size_t>(n);
  }
  return have;
}

void OpenedFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (ReadUpTo(offset, out) != out.size()) throw RasterError(FailureKind::Truncated, "truncated");
}

std::vector<std::uint8_t> OpenedFile::ReadAll() const {
  if (size_ > SIZE_MAX) throw RasterError(FailureKind::TooLarge, "file too large");
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(size_));
  } catch (const std::bad_alloc&) {
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  } catch (const std::length_error&) {
    throw RasterError(FailureKind::TooLarge, "file too large");
  }
  data.resize(ReadUpTo(0, data));
  return data;
}

std::vector<std::uint8_t> ReadRegularFile(const std::string& path) {
  return OpenedFile(path).ReadAll();
}

void ReplaceFileContents(const std::string& path, std::span<const std::uint8_t> bytes) {
  FileReplacement replacement(path);
  replacement.Write(bytes);
  replacement.Commit();
}

}  // namespace qim

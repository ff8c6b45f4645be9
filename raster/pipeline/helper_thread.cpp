#include "raster/pipeline/helper_thread.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>

namespace qim {
namespace {

struct Used {
  std::uint64_t total = 0;  // all mappings, as RLIMIT_AS counts them
  std::uint64_t data = 0;   // private writable ones and stacks, near what RLIMIT_DATA counts
};

// /proc/self/statm gives both in pages: size, resident, shared, text, lib,
// data, dirty. Read without allocating, since it is asked where memory is
// short.
bool ReadUsed(Used& used) {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 256> text{};
  const ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return false;
  std::array<std::uint64_t, 6> fields{};
  const char* at = text.data();
  const char* const end = text.data() + got;
  for (std::uint64_t& field : fields) {
    while (at < end && *at == ' ') ++at;
    const auto [next, error] = std::from_chars(at, end, field);
    if (error != std::errc()) return false;
    at = next;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  used.total = fields[0] * static_cast<std::uint64_t>(page);
  used.data = fields[5] * static_cast<std::uint64_t>(page);
  return true;
}

bool LeavesRoom(rlim_t limit, std::uint64_t used, std::uint64_t wanted) {
  if (limit == RLIM_INFINITY) return true;
  return used <= limit && limit - used >= wanted;
}

void* RunBody(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

bool HelperMayTake(std::uint64_t bytes) {
  rlimit as{RLIM_INFINITY, RLIM_INFINITY};
  rlimit data{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_AS, &as);
  ::getrlimit(RLIMIT_DATA, &data);
  if (as.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY) return true;
  Used used;
  if (!ReadUsed(used)) return false;
  const std::uint64_t wanted = bytes + kJobReserveBytes;
  return LeavesRoom(as.rlim_cur, used.total, wanted) && LeavesRoom(data.rlim_cur, used.data, wanted);
}

bool HelperThread::Start(std::function<void()> body, std::uint64_t extra_bytes) noexcept {
  if (started_ || !HelperMayTake(kHelperStackBytes + extra_bytes)) return false;
  try {
    body_ = std::make_unique<std::function<void()>>(std::move(body));
  } catch (...) {
    return false;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  bool ok = ::pthread_attr_setstacksize(&attributes, kHelperStackBytes) == 0;
  // A termination signal meant for the process is left to the thread that
  // runs the job, which may hold it off while it renames its output.
  sigset_t held, before;
  sigemptyset(&held);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
  ok = ok && ::pthread_sigmask(SIG_BLOCK, &held, &before) == 0;
  if (ok) {
    ok = ::pthread_create(&thread_, &attributes, RunBody, body_.get()) == 0;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ::pthread_attr_destroy(&attributes);
  if (!ok) {
    body_.reset();
    return false;
  }
  started_ = true;
  return true;
}

void HelperThread::Join() noexcept {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
  body_.reset();
}

}  // namespace qim

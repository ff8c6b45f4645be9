#pragma once
// The pipeline's own threads: each on a small stack of a size it chooses,
// started only where the process can spare what it costs. A job that cannot
// have one does its work on its own thread instead, with the same outcome,
// so that nothing a job reports depends on how many CPUs it was given or on
// how much address space it was left.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qim {

// Whether `bytes` more of address space can be taken by a helper and still
// leave, under the process's address-space and data limits, what the job
// would need on one thread (kJobReserveBytes). Always true where no limit
// is set.
[[nodiscard]] bool HelperMayTake(std::uint64_t bytes);

// Room a job keeps for its own steps once a helper has taken its share: the
// encoder of the widest JPEG, a batch of rows and the file output, with
// room to spare.
inline constexpr std::uint64_t kJobReserveBytes = std::uint64_t{16} << 20;

// A thread's stack: every helper runs codec loops over heap buffers, and
// nothing on it recurses. Sanitizers widen every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QIM_WIDE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QIM_WIDE_FRAMES 1
#endif
#endif
#if defined(QIM_WIDE_FRAMES)
inline constexpr std::size_t kHelperStackBytes = std::size_t{2} << 20;
#else
inline constexpr std::size_t kHelperStackBytes = std::size_t{256} << 10;
#endif

// One helper thread, joined at the latest by its destructor.
class HelperThread {
 public:
  HelperThread() = default;
  ~HelperThread() { Join(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Runs `body` on a new thread whose stack and `extra_bytes` of the
  // helper's own buffers HelperMayTake allows; false, with `body` never
  // run, where the thread cannot be had. `body` must not throw.
  [[nodiscard]] bool Start(std::function<void()> body, std::uint64_t extra_bytes = 0) noexcept;
  [[nodiscard]] bool Running() const noexcept { return started_; }
  // Waits for the thread, if there is one.
  void Join() noexcept;

 private:
  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace qim

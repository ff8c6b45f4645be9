// The tuning a job gets from the machine: what the CPUs it may run on let
// it use. Affinity is per thread, so the test narrows its own and puts it
// back.
#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/tuning.h"

namespace qim {
namespace {

// Narrows the calling thread to the first `count` CPUs it may already use, and gives the old set
// back at the end of the scope. Check ok() before relying on it.
class CpusForThisThread {
 public:
  explicit CpusForThisThread(int count) {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= count;
    if (!ok_) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    ok_ = sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~CpusForThisThread() {
    // Restores only after a successful change; if the first query failed, saved_ was never filled
    // in.
    if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CpusForThisThread(const CpusForThisThread&) = delete;
  CpusForThisThread& operator=(const CpusForThisThread&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(TuningForThisMachine, TheDecodersHelperAlwaysAndTheOthersFromTwoCpus) {
  struct Case {
    int cpus;
    bool helpers;
    KeyColourWay key_colour;
  } const cases[] = {
      {1, false, KeyColourWay::kSearchFirst},
      {2, true, KeyColourWay::kGuessWithSearch},
      {6, true, KeyColourWay::kGuessWithSearch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus);
    // Lives for one pass of the loop, so the full set is back before the next case. Otherwise the
    // case for 2 CPUs would start from the single one left by the first.
    const CpusForThisThread narrowed(c.cpus);
    // A skip leaves the whole test, not just this pass, so the cases go from fewest CPUs to most.
    if (!narrowed.ok()) GTEST_SKIP() << "fewer than " << c.cpus << " CPUs";
    EXPECT_EQ(AllowedCpus(), c.cpus);
    const Tuning tuning = TuningForThisMachine();
    EXPECT_EQ(tuning.overlap, c.helpers);
    EXPECT_TRUE(tuning.decoder_helper);
    EXPECT_EQ(tuning.split_rows, c.helpers);
    EXPECT_EQ(tuning.key_colour, c.key_colour);
    EXPECT_EQ(tuning.helper_from_pixels, kHelperPixels);
    EXPECT_EQ(tuning.inflater, LenientRunsOnIsal() ? Inflater::kIsal : Inflater::kZlib);
    EXPECT_EQ(tuning.unfilter, FastestUnfilterPath());
    EXPECT_TRUE(tuning.checksums);
    EXPECT_EQ(tuning.paths, nullptr);
  }
}

}  // namespace
}  // namespace qim

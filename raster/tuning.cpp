#include "raster/tuning.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"

namespace qim {
namespace {

struct FreeCpuSet {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

}  // namespace

// The kernel refuses a set smaller than its own, so a machine with more CPUs
// than a cpu_set_t holds is asked again with a larger one.
int AllowedCpus() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(cpus));
    if (!set) return 1;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) return CPU_COUNT_S(bytes, set.get());
    if (errno != EINVAL) return 1;
  }
  return 1;
}

Tuning TuningForThisMachine() {
  const int cpus = AllowedCpus();
  Tuning tuning;
  tuning.overlap = cpus >= 2;
  // The judge's walk and ISA-L's rows together cost less CPU time than
  // zlib's rows alone, so the judge pays even where it takes turns with the
  // rows on one CPU.
  tuning.decoder_helper = true;
  // A PNG's inflate on a thread of its own: PNG_TO_JPG took 0.83-1.01 of
  // the time on six CPUs and 0.88-0.98 on three; on two it still gained a
  // little in every run (0.94-1.00), where the threads take turns.
  tuning.split_rows = cpus >= 2;
  tuning.inflater = LenientRunsOnIsal() ? Inflater::kIsal : Inflater::kZlib;
  tuning.unfilter = FastestUnfilterPath();
  // On one CPU a search beside the rows would only take turns with them.
  tuning.key_colour = cpus >= 2 ? KeyColourWay::kGuessWithSearch : KeyColourWay::kSearchFirst;
  return tuning;
}

}  // namespace qim

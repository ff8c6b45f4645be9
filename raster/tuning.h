#pragma once
// How a job runs, as opposed to what it gives: whether helper threads may
// run beside it, which inflater and unfilter code the PNG decoder uses, how
// PNG_TO_JPG finds its key colour, and whether checksums are checked. One
// value, settled once per job from the machine (TuningForThisMachine) and
// passed down beside the Limits; tests, benchmarks and fuzz targets pass
// the one they want. Every tuning gives the same statuses and bytes, but
// one: unchecked checksums, which only fuzzing asks for.
#include <cstdint>

namespace qim {

// From about a megapixel on, a helper thread pays: a JPEG decoded while the
// last rows are encoded again takes two thirds of the time or less on an
// idle machine and still breaks even on a busy one, and ISA-L's rows with
// zlib's judge beside them beat zlib's rows alone. Smaller images gain less
// than the thread costs in start-up, wake-ups and extra CPU time, which a
// machine running one job per CPU pays out of its throughput. Set a little
// under a megapixel, so that a 1280 x 720 frame counts.
inline constexpr std::uint64_t kHelperPixels = 900000;

// Which code undoes PNG's scanline filters; each gives the portable one's
// bytes.
enum class UnfilterPath : std::uint8_t {
  kPortable,  // plain C++, any processor
  kSse2,      // every x86-64 processor
  kSse41,     // SSE4.1 (with SSSE3): a shorter Paeth
};

// Where a PNG's rows are inflated. ISA-L inflates a large photo PNG about
// 2.4 times as fast as zlib but is more lenient (it takes Huffman codes that
// do not fill their code space, which zlib refuses), so its rows are used
// only while zlib's rules are applied to the same data on the decoder's
// helper thread: kIsal without `decoder_helper` inflates with zlib.
enum class Inflater : std::uint8_t { kZlib, kIsal };

// How PNG_TO_JPG finds the key colour of a large PNG: in a pass of its own
// before the rows are flattened, or guessed (flattened as no key) until the
// last row gives it, with a second pass where the guess turns out to have
// changed a row. kGuessWithSearch looks for it beside the rows as well, so
// that a wrong guess is known early; kGuess is what that comes to where the
// search's thread cannot be had.
enum class KeyColourWay : std::uint8_t { kSearchFirst, kGuessWithSearch, kGuess };

// What a job's steps ran, so that a test sees a fast path that quietly
// switched itself off. Each field is written by the thread that ran the
// step, before the job returns.
struct PathsTaken {
  enum class Rows : std::uint8_t { kNone, kZlib, kIsal, kIsalThenZlib };
  enum class Verdict : std::uint8_t { kNone, kZlib, kWalk };
  // The last pass over a PNG's rows: where they were inflated, and whose
  // word accepted the data (kNone: the rows' own inflater's).
  Rows png_rows = Rows::kNone;
  Verdict png_verdict = Verdict::kNone;
  // The last pass over a PNG's rows was inflated on a helper of its own
  // while the rows' thread unfiltered and converted them.
  bool png_rows_split = false;
  int row_passes = 0;      // passes over the origin's rows
  int key_searches = 0;    // passes that looked for the key colour only
  int helper_threads = 0;  // helper threads started
};

struct Tuning {
  // The consumer of an origin's rows may run on a helper thread of its own.
  bool overlap = false;
  // A decoder may run one helper thread (PNG: zlib's judge beside ISA-L).
  bool decoder_helper = false;
  // A PNG decoder may run one more: a non-interlaced image's rows inflated
  // on it, a batch ahead, while its own thread unfilters and converts them.
  bool split_rows = false;
  // Images below this many pixels run on one thread whatever the above say.
  std::uint64_t helper_from_pixels = kHelperPixels;
  Inflater inflater = Inflater::kZlib;
  UnfilterPath unfilter = UnfilterPath::kPortable;
  KeyColourWay key_colour = KeyColourWay::kSearchFirst;
  // PNG's chunk CRCs and zlib's Adler-32. A mutated input almost never
  // carries a mended checksum, so a fuzzer that checked them would never
  // get past them.
  bool checksums = true;
  // Where the steps say what they ran; null where nobody asks.
  PathsTaken* paths = nullptr;
};

// The fastest tuning this machine runs: the decoder's helper on any number
// of CPUs; from two CPUs on, the consumer's thread and the key colour
// guessed while it is searched for (measured faster than searching first on
// two CPUs and on six) and a PNG's rows split over two threads; ISA-L where
// it is built in and the processor runs its vector code; the fastest
// unfilter it runs.
[[nodiscard]] Tuning TuningForThisMachine();

// The CPUs this process may run on (sched_getaffinity), at least 1.
[[nodiscard]] int AllowedCpus();

}  // namespace qim

// Times the two inflate paths of PNG image data on one file: inflating its
// IDAT data alone (in the 64 KiB pieces the decoder asks for), and the whole
// DecodePng, each on zlib and on ISA-L; then the walk that vouches for the
// same data without inflating it. Best of RUNS after a warm-up.
// Usage: inflate_paths FILE.png [RUNS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/codecs/deflate_validator.h"
#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/raster_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Walks the PNG's chunks and returns a view of each IDAT payload, in file order. The spans point
// into `png` and copy nothing, so that vector must outlive them and stay unchanged.
std::vector<std::span<const std::uint8_t>> IdatChunks(const std::vector<std::uint8_t>& png) {
  std::vector<std::span<const std::uint8_t>> chunks;
  // The 8-byte PNG signature is stepped over without being checked.
  std::size_t at = 8;
  // A chunk takes 12 bytes besides its data: 4 of big-endian length, 4 of type, 4 of CRC. An IHDR
  // with 13 data bytes at offset 8 thus moves `at` to 8 + 12 + 13 = 33.
  while (at + 12 <= png.size()) {
    const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                               (std::size_t{png[at + 2]} << 8) | png[at + 3];
    // A chunk cut off by the end of the file ends the walk; the chunks before it are kept.
    if (at + 12 + length > png.size()) break;
    if (std::equal(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8),
                   "IDAT"))
      chunks.emplace_back(png.data() + at + 8, length);
    at += 12 + length;
  }
  return chunks;
}

// Returns the inflated byte count, or 0 when the data is bad or ends before the stream does. Each
// piece overwrites the last, since only the count is wanted.
std::size_t InflateAll(const std::vector<std::span<const std::uint8_t>>& chunks,
                       qim::Inflater path) {
  qim::ZlibInflater inflater(MAX_WBITS, path);
  std::vector<std::uint8_t> piece(qim::InflatedPieces::kSize);
  std::size_t total = 0, next = 0;
  for (;;) {
    while (!inflater.HasInput()) {
      if (next == chunks.size()) return 0;
      inflater.Feed(chunks[next++]);
    }
    std::size_t produced = 0;
    const auto step = inflater.Inflate(piece.data(), piece.size(), produced);
    // Counted before `step` is looked at, because the call that reports the end may also have
    // produced bytes.
    total += produced;
    if (step == qim::ZlibInflater::Step::kEnd) return total;
    if (step == qim::ZlibInflater::Step::kBad) return 0;
  }
}

// Calls `work` once untimed, then `runs` times, and returns the fastest time in seconds. `runs`
// must be at least 1, or the 1e300 start value comes back.
template <typename Work>
double Best(int runs, Work work) {
  work();
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.png [RUNS]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text that is not a number, which the max turns into one run.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(in), {}};
  const auto chunks = IdatChunks(png);
  std::size_t idat = 0;
  for (const auto& c : chunks) idat += c.size();
  for (const auto path : {qim::Inflater::kZlib, qim::Inflater::kIsal}) {
    if (path == qim::Inflater::kIsal && !qim::LenientRunsOnIsal()) continue;
    const char* name = path == qim::Inflater::kIsal ? "isa-l" : "zlib";
    // ISA-L's rows are judged by zlib on the decoder's helper.
    const qim::Tuning tuning{.decoder_helper = path == qim::Inflater::kIsal,
                             .inflater = path,
                             .unfilter = qim::FastestUnfilterPath()};
    std::size_t out = 0;
    const double inflate = Best(runs, [&] { out = InflateAll(chunks, path); });
    double decode = 0;
    try {
      // A RasterError from any run, warm-up included, ends the program with status 1 before the
      // walk is timed.
      decode = Best(runs, [&] { (void)qim::DecodePng(png, qim::Limits(qim::kMaxBitmapPixels, tuning)); });
    } catch (const qim::RasterError& e) {
      std::fprintf(stderr, "decode failed: %s\n", e.what());
      return 1;
    }
    std::printf("%-5s  inflate %zu -> %zu bytes: %.4f s   DecodePng: %.4f s\n", name, idat, out,
                inflate, decode);
  }
  // Stays false throughout, so the walk is never told to stop.
  const std::atomic<bool> stop{false};
  std::optional<std::uint64_t> vouched;
  // The IDAT chunks' data, one piece each.
  class Chunks final : public qim::DeflatePieces {
   public:
    explicit Chunks(const std::vector<std::span<const std::uint8_t>>& all) : all_(all) {}
    std::span<const std::uint8_t> Next() override {
      return next_ < all_.size() ? all_[next_++] : std::span<const std::uint8_t>{};
    }
    void Rewind() override { next_ = 0; }

   private:
    const std::vector<std::span<const std::uint8_t>>& all_;
    std::size_t next_ = 0;
  };
  const double walk = Best(runs, [&] {
    // A new Chunks for each run starts again at the first IDAT chunk.
    Chunks pieces(chunks);
    vouched = qim::VouchedDeflateSize(pieces, std::uint64_t{1} << 40, stop);
  });
  if (vouched) {
    std::printf("walk   vouched for %zu -> %llu bytes: %.4f s\n", idat,
                static_cast<unsigned long long>(*vouched), walk);
  } else {
    // An empty result is reported as an outcome of its own, and the exit status is still 0.
    std::printf("walk   left the data to zlib: %.4f s\n", walk);
  }
  return 0;
}

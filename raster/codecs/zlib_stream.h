#pragma once
// zlib for the formats built on it (PNG, LazPaint): one owned inflate
// stream, and the one place that decides whether checksums are checked.
// Fuzzing builds check none, neither PNG's chunk CRCs nor zlib's Adler-32:
// a mutated input almost never carries a mended checksum, so checking them
// would keep the fuzzer out of everything the checksum guards.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qim {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr bool kChecksumsChecked = false;
#else
inline constexpr bool kChecksumsChecked = true;
#endif

// Whether `stored` is the CRC-32 of `bytes`; always so when checksums are
// not checked.
bool Crc32Matches(std::span<const std::uint8_t> bytes, std::uint32_t stored);

// An inflate stream fed by the caller. `window_bits` as inflateInit2 takes
// them: MAX_WBITS for a zlib stream, -MAX_WBITS for raw deflate.
class ZlibInflater {
 public:
  explicit ZlibInflater(int window_bits);
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // Begins a new stream over `input`, forgetting the old one.
  void Restart(std::span<const std::uint8_t> input, int window_bits);
  // More input for the current stream, once the last is used up.
  void Feed(std::span<const std::uint8_t> input);
  bool HasInput() const { return z_.avail_in != 0; }

  enum class Step { kMore, kEnd, kBad };
  // One inflate call into out[0..room); `produced` says how much it wrote.
  // kBad is any fault of the data, a stream that stops short of its end
  // (zlib's Z_BUF_ERROR) included; running out of memory throws.
  Step Inflate(std::uint8_t* out, std::size_t room, std::size_t& produced);

 private:
  void SkipAdlerUnlessChecked();

  z_stream z_{};
};

}  // namespace qim

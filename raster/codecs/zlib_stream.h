#pragma once
// zlib for the formats built on it (PNG, LazPaint): one owned inflate
// stream, and the one place that decides whether checksums are checked.
// Fuzzing builds check none, neither PNG's chunk CRCs nor zlib's Adler-32:
// a mutated input almost never carries a mended checksum, so checking them
// would keep the fuzzer out of everything the checksum guards.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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

// Inflated bytes not yet handed out, taken a row at a time. Inflating in
// pieces of kSize into this buffer, rather than once per row, keeps narrow
// images fast; a long row is inflated in place instead, since for it the
// copy costs more than the inflate calls it saves.
class InflatedPieces {
 public:
  static constexpr std::size_t kSize = std::size_t{64} << 10;

  InflatedPieces() : piece_(kSize) {}

  bool Empty() const { return begin_ == end_; }
  // The whole buffer, for checks that run once every row is handed out.
  std::span<std::uint8_t> Scratch() { return piece_; }

  // Fills out[0..size). `inflate(out, room)` writes at least one byte and at
  // most `room`, or throws.
  template <typename Inflate>
  void ReadRow(std::uint8_t* out, std::size_t size, Inflate inflate) {
    while (size > 0) {
      if (Empty()) {
        if (size >= kInPlaceSize) {
          const std::size_t got = inflate(out, std::min(size, kMaxStep));
          out += got;
          size -= got;
          continue;
        }
        begin_ = 0;
        end_ = inflate(piece_.data(), piece_.size());
      }
      const std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, piece_.data() + begin_, n);
      begin_ += n;
      out += n;
      size -= n;
    }
  }

 private:
  static constexpr std::size_t kInPlaceSize = std::size_t{16} << 10;
  static constexpr std::size_t kMaxStep = std::size_t{1} << 30;

  std::vector<std::uint8_t> piece_;  // [begin_, end_) is not yet handed out
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qim

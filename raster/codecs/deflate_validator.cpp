#include "raster/codecs/deflate_validator.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qim {
namespace {

struct Codes;

// The stream's bits, least significant first, across its pieces. Past the
// last piece the buffer reads as zeros while `count` keeps saying how many
// bits are real, so a step that would run off the end is refused.
class StreamBits {
 public:
  explicit StreamBits(DeflatePieces& pieces) : pieces_(pieces) {}

  // At least 56 bits in the buffer unless the stream ends first. A whole
  // word is loaded where eight bytes are left in the piece; the bits it
  // brings beyond `count` are the stream's next ones, so a later load may
  // OR them in again.
  void Refill() {
    if (count_ > 56) return;
    if (end_ - next_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, next_, 8);
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      if (next_ == end_ && !NextPiece()) return;
      buffer_ |= std::uint64_t{*next_++} << count_;
      count_ += 8;
    }
  }

  // Symbols looked up in a block's wide tables (see BuildFast), their bytes
  // counted into `produced`. It stops before the first symbol the tables
  // leave to the careful decode, once it has read on `most_bytes`, and where
  // the piece no longer holds eight bytes for a refill: no step needs a
  // bounds check of its own, and each finds the bits it takes in the buffer.
  void WalkFast(const Codes& codes, std::uint64_t& produced, std::size_t most_bytes);

  [[nodiscard]] std::uint64_t Peek() const { return buffer_; }
  [[nodiscard]] unsigned Count() const { return count_; }

  // False where fewer than `n` bits are left.
  [[nodiscard]] bool Drop(unsigned n) {
    if (n > count_) return false;
    buffer_ >>= n;
    count_ -= n;
    return true;
  }

  // The next `n` bits (n <= 32, after a Refill), or false.
  [[nodiscard]] bool Take(unsigned n, std::uint32_t& value) {
    value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    return Drop(n);
  }

  // To the next byte boundary, then `length` whole bytes passed over.
  [[nodiscard]] bool SkipBytes(std::uint64_t length) {
    if (!Drop(count_ % 8)) return false;
    while (length > 0 && count_ > 0) {
      buffer_ >>= 8;
      count_ -= 8;
      --length;
    }
    if (length == 0) return true;
    // The bits loaded beyond the count belong to the bytes passed over now.
    buffer_ = 0;
    while (length > 0) {
      if (next_ == end_ && !NextPiece()) return false;
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, static_cast<std::uint64_t>(end_ - next_)));
      next_ += n;
      length -= n;
    }
    return true;
  }

 private:
  bool NextPiece() {
    const std::span<const std::uint8_t> piece = pieces_.Next();
    if (piece.empty()) return false;
    next_ = piece.data();
    end_ = piece.data() + piece.size();
    return true;
  }

  DeflatePieces& pieces_;
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

constexpr unsigned kMaxBits = 15;
// Codes of up to this many bits are looked up at once; zlib's own table
// sizes, so that a stream of many small blocks costs about what it costs
// zlib.
constexpr unsigned kLiteralBits = 9;
constexpr unsigned kDistanceBits = 8;
constexpr unsigned kCodeLengthBits = 7;
// A block with many symbols also gets wide tables (BuildFast): one step of
// the walk looks up this many bits of literal/length code at once, with a
// length's extra bits folded in and up to kMostLiteralsInRun literals to an
// entry, then kFastDistanceBits of distance code with the number of its
// extra bits. Eleven bits hold most runs of two literals of a photo's data;
// twelve cost more to build, once a block, than they saved (measured).
constexpr unsigned kFastBits = 11;
constexpr unsigned kFastSize = 1u << kFastBits;
constexpr unsigned kFastDistanceBits = 10;
constexpr unsigned kFastDistanceSize = 1u << kFastDistanceBits;
// The tables cost about as much to build as a few thousand symbols take to
// walk one at a time, so they are built only with at least this many bytes
// out (or symbols decoded carefully) since they were last built: at the
// start of a block after a long one, or part-way through a block that turns
// out long. However a stream is cut into blocks, building them never costs
// more than a few nanoseconds a symbol.
constexpr std::uint64_t kWalkedBetweenBuilds = 2048;
// At most this many literals to a run, which bounds the building however
// short the codes.
constexpr unsigned kMostLiteralsInRun = 3;

// A wide literal/length entry: the bits to drop in its low six bits (a
// shift takes them as they are), the bytes it gives from bit kBytesShift
// on (the literals of a run, or a match's length), and whether a distance
// follows. kCareful leaves the symbol to the careful decode: the end of a block, a
// code or a length with its extra bits wider than the table, a symbol no
// block may hold, and unused code space.
constexpr std::uint32_t kMatch = 1u << 6;
constexpr std::uint32_t kCareful = 1u << 7;
constexpr unsigned kBytesShift = 23;
// A wide distance entry: the bits of its code and its extra bits, or
// kDistanceCareful for a code wider than the table, distance codes 30 and
// 31, and unused code space.
constexpr std::uint16_t kDistanceCareful = 1u << 15;
// From this many bytes out on, no distance can reach before the stream's
// start (the window is no larger), so zlib's check against the bytes so
// far always passes.
constexpr std::uint64_t kFartherThanAnyDistance = 32768;

// A canonical Huffman code: codes of up to `fast_bits` bits are looked up
// at once, longer ones found a bit at a time from the counts.
struct Code {
  unsigned fast_bits = 0;
  std::array<std::uint16_t, 1u << kLiteralBits> fast{};  // symbol << 4 | length; 0 if longer
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};  // by length, then by value
};

constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
  std::array<std::uint8_t, 256> r{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) v |= ((i >> b) & 1u) << (7 - b);
    r[i] = static_cast<std::uint8_t>(v);
  }
  return r;
}();

// `code`'s low `length` bits (at most 16) in reverse order: deflate sends
// Huffman codes from their most significant bit on.
std::uint32_t Reversed(std::uint32_t code, unsigned length) {
  const std::uint32_t r16 =
      std::uint32_t{kReversedBytes[code & 0xFF]} << 8 | kReversedBytes[(code >> 8) & 0xFF];
  return r16 >> (16 - length);
}

void FillFast(Code& code, unsigned bits) {
  const unsigned size = 1u << bits;
  code.fast_bits = bits;
  std::fill_n(code.fast.begin(), size, std::uint16_t{0});
  std::uint32_t next = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= bits; ++len) {
    for (unsigned i = 0; i < code.count[len]; ++i, ++index, ++next) {
      const auto entry = static_cast<std::uint16_t>(unsigned{code.symbol[index]} << 4 | len);
      for (std::uint32_t k = Reversed(next, len); k < size; k += 1u << len) code.fast[k] = entry;
    }
    next <<= 1;
  }
}

// Calls `f(i)` for each i < n whose length is not zero, passing over eight
// zeros at a time: a tiny block's codes are a few lengths among hundreds.
template <typename F>
void ForEachLength(const std::uint8_t* lengths, unsigned n, F f) {
  unsigned i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, lengths + i, 8);
    if (word == 0) continue;
    for (unsigned k = i; k < i + 8; ++k)
      if (lengths[k] != 0) f(k);
  }
  for (; i < n; ++i)
    if (lengths[i] != 0) f(i);
}

// Which codes zlib takes that leave part of their code space unused.
enum class Unused {
  kNever,       // the code lengths code: it must be complete
  kAsZlibTakes  // literal/length and distance codes: none at all, or one of one bit
};

// False where zlib refuses the lengths: over-subscribed, or leaving code
// space unused where `unused` does not allow it. zlib takes a literal/length
// or distance code with no codes at all (a block of literals only has no
// distance to code) or a single code of one bit, and refuses the stream only
// where the unused half is met; Decode finds no symbol there.
bool Build(Code& code, const std::uint8_t* lengths, unsigned n, unsigned fast_bits,
           Unused unused) {
  code.count.fill(0);
  ForEachLength(lengths, n, [&code, lengths](unsigned i) { ++code.count[lengths[i]]; });
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = left * 2 - code.count[len];
    if (left < 0) return false;
  }
  if (left != 0) {
    if (unused == Unused::kNever) return false;
    const bool none = left == 1 << kMaxBits;
    const bool lone_one_bit = code.count[1] == 1 && left == 1 << (kMaxBits - 1);
    if (!none && !lone_one_bit) return false;
  }
  std::array<std::uint16_t, kMaxBits + 2> offset{};
  unsigned longest = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    offset[len + 1] = static_cast<std::uint16_t>(offset[len] + code.count[len]);
    if (code.count[len] != 0) longest = len;
  }
  ForEachLength(lengths, n, [&code, &offset, lengths](unsigned i) {
    code.symbol[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
  });
  // A table no wider than the longest code holds every code all the same:
  // the few symbols of a tiny block's codes cost a few entries, not 512.
  FillFast(code, std::min(fast_bits, longest));
  return true;
}

struct Codes {
  Code literal;
  Code distance;
  Code lengths;  // a dynamic block's code lengths code
  // The wide tables of the literal/length and distance codes, once built.
  std::array<std::uint32_t, kFastSize> fast_symbols{};
  std::array<std::uint32_t, kFastSize> fast_single{};  // one symbol an entry
  std::array<std::uint16_t, kFastDistanceSize> fast_distances{};
  bool fast_built = false;
};

// The next symbol, or -1 past the end of the stream or where no code
// matches (the unused part of an incomplete code, which zlib refuses).
inline int Decode(const Code& code, StreamBits& in) {
  const std::uint64_t bits = in.Peek();
  const std::uint16_t entry = code.fast[bits & ((1u << code.fast_bits) - 1)];
  if (entry != 0) return in.Drop(entry & 15u) ? entry >> 4 : -1;
  std::uint64_t rest = bits;
  int value = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    value |= static_cast<int>(rest & 1);
    rest >>= 1;
    const int count = code.count[len];
    if (value - count < first)
      return in.Drop(len) ? code.symbol[static_cast<std::size_t>(index + value - first)] : -1;
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,   9,   10,  11, 13,
                                                       15, 17, 19, 23, 27, 31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,
                                                         4, 4, 5, 5, 6, 6, 7, 7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Fills `table` (1 << bits entries) with `careful`, then gives each code
// of `code` of at most `bits` bits to `f(symbol, length, index)`, where
// `index` is the code's bits as the stream sends them.
template <typename Entry, typename F>
void ForEachShortCode(const Code& code, Entry* table, unsigned bits, Entry careful, F f) {
  std::fill_n(table, std::size_t{1} << bits, careful);
  std::uint32_t next = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= bits; ++len) {
    for (unsigned i = 0; i < code.count[len]; ++i, ++index, ++next)
      f(unsigned{code.symbol[index]}, len, Reversed(next, len));
    next <<= 1;
  }
}

void BuildFast(Codes& codes) {
  // Each literal/length code of at most kFastBits bits, alone.
  std::array<std::uint32_t, kFastSize>& single = codes.fast_single;
  ForEachShortCode(codes.literal, single.data(), kFastBits, kCareful,
                   [&single](unsigned symbol, unsigned len, std::uint32_t code) {
                     if (symbol < 256) {
                       for (std::uint32_t k = code; k < kFastSize; k += 1u << len)
                         single[k] = len | 1u << kBytesShift;
                       return;
                     }
                     if (symbol < 257 || symbol > 285) return;
                     const unsigned l = symbol - 257;
                     const unsigned bits = len + kLengthExtra[l];
                     if (bits > kFastBits) return;
                     for (std::uint32_t extra = 0; extra < 1u << kLengthExtra[l]; ++extra)
                       for (std::uint32_t k = code | extra << len; k < kFastSize; k += 1u << bits)
                         single[k] = bits | (kLengthBase[l] + extra) << kBytesShift | kMatch;
                   });
  // Then runs of literals: a code of `len` bits is found by its low `len`
  // bits alone, so the bits left over after the first codes still find the
  // next one where it fits in them.
  static_assert(kMostLiteralsInRun == 3);
  const auto literal = [](std::uint32_t entry) {
    return static_cast<unsigned>((entry & (kCareful | kMatch)) == 0);
  };
  for (std::uint32_t i = 0; i < kFastSize; ++i) {
    const std::uint32_t first = single[i];
    const unsigned len1 = first & 63u;
    const std::uint32_t second = single[i >> len1];
    const unsigned len2 = second & 63u;
    const unsigned two = literal(second) & static_cast<unsigned>(len1 + len2 <= kFastBits);
    const unsigned bits2 = len1 + (two != 0 ? len2 : 0);
    const std::uint32_t third = single[i >> bits2];
    const unsigned len3 = third & 63u;
    const unsigned three =
        two & literal(third) & static_cast<unsigned>(bits2 + len3 <= kFastBits);
    const unsigned bits3 = bits2 + (three != 0 ? len3 : 0);
    codes.fast_symbols[i] =
        literal(first) != 0 ? bits3 | (1u + two + three) << kBytesShift : first;
  }
  std::uint16_t* const distances = codes.fast_distances.data();
  ForEachShortCode(codes.distance, distances, kFastDistanceBits, kDistanceCareful,
                   [distances](unsigned symbol, unsigned len, std::uint32_t code) {
                     if (symbol >= kDistanceExtra.size()) return;
                     const auto entry = static_cast<std::uint16_t>(len + kDistanceExtra[symbol]);
                     for (std::uint32_t k = code; k < kFastDistanceSize; k += 1u << len)
                       distances[k] = entry;
                   });
  codes.fast_built = true;
}

// The fixed codes: all 288 literal/length and 32 distance symbols, of which
// the last two of each are never valid in data.
bool BuildFixed(Codes& codes) {
  std::array<std::uint8_t, 320> lengths{};
  for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  for (unsigned i = 288; i < 320; ++i) lengths[i] = 5;
  codes.fast_built = false;
  return Build(codes.literal, lengths.data(), 288, kLiteralBits, Unused::kNever) &&
         Build(codes.distance, lengths.data() + 288, 32, kDistanceBits, Unused::kNever);
}

// A dynamic block's header, held to zlib's checks.
bool ReadDynamicCodes(StreamBits& in, Codes& codes) {
  in.Refill();
  std::uint32_t nlen = 0, ndist = 0, ncode = 0;
  if (!in.Take(5, nlen) || !in.Take(5, ndist) || !in.Take(4, ncode)) return false;
  nlen += 257;
  ndist += 1;
  ncode += 4;
  if (nlen > 286 || ndist > 30) return false;
  static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> code_lengths{};
  for (std::uint32_t i = 0; i < ncode; ++i) {
    in.Refill();
    std::uint32_t v = 0;
    if (!in.Take(3, v)) return false;
    code_lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
  }
  Code& lengths_code = codes.lengths;
  if (!Build(lengths_code, code_lengths.data(), 19, kCodeLengthBits, Unused::kNever))
    return false;
  // One run of lengths for both codes: a repeat may cross from the
  // literal/length lengths into the distance ones.
  std::array<std::uint8_t, 286 + 30> lengths{};
  for (std::uint32_t have = 0; have < nlen + ndist;) {
    in.Refill();
    const int symbol = Decode(lengths_code, in);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t copy = 0;
    if (symbol == 16) {
      if (have == 0 || !in.Take(2, copy)) return false;
      value = lengths[have - 1];
      copy += 3;
    } else if (symbol == 17) {
      if (!in.Take(3, copy)) return false;
      copy += 3;
    } else {
      if (!in.Take(7, copy)) return false;
      copy += 11;
    }
    if (have + copy > nlen + ndist) return false;
    std::fill_n(lengths.begin() + have, copy, value);
    have += copy;
  }
  if (lengths[256] == 0) return false;
  codes.fast_built = false;
  return Build(codes.literal, lengths.data(), nlen, kLiteralBits, Unused::kAsZlibTakes) &&
         Build(codes.distance, lengths.data() + nlen, ndist, kDistanceBits, Unused::kAsZlibTakes);
}

// Where one walk through the wide tables is, and the bytes out so far.
struct FastWalk {
  const std::uint8_t* next;
  std::uint64_t buffer;
  unsigned count;
  std::uint64_t out;

  // Eight bytes read at `next`, which the caller has checked.
  void Refill() {
    std::uint64_t word = 0;
    std::memcpy(&word, next, 8);
    buffer |= word << count;
    next += (63 - count) >> 3;
    count |= 56;
  }

  // The bit where the walk is, counted from `origin`'s first.
  [[nodiscard]] std::int64_t BitFrom(const std::uint8_t* origin) const {
    return (next - origin) * 8 - static_cast<std::int64_t>(count);
  }

  // The symbols of `entry` (looked up at the buffer's bits, with at least
  // 56 of them there), or false, and the walk left as it was, where a
  // distance is left to the careful decode.
  [[nodiscard]] bool Take(std::uint32_t entry, const std::uint16_t* distances);

  // The same for a literal or a length whose code is longer than the
  // table: found from the code's counts, the bits being there. The search
  // is Decode's, written out again: called through one shared function it
  // made the whole walk 5 to 12 % slower under g++.
  [[nodiscard]] bool TakeLong(const Code& code, const std::uint16_t* distances) {
    std::uint64_t rest = buffer;
    int value = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      value |= static_cast<int>(rest & 1);
      rest >>= 1;
      const int n = code.count[len];
      if (value - n < first) {
        const unsigned symbol = code.symbol[static_cast<std::size_t>(index + value - first)];
        if (symbol < 256) return Take(len | 1u << kBytesShift, distances);
        if (symbol < 257 || symbol > 285) return false;
        const unsigned l = symbol - 257;
        const auto extra = static_cast<std::uint32_t>(rest & ((1u << kLengthExtra[l]) - 1));
        return Take((len + kLengthExtra[l]) | (kLengthBase[l] + extra) << kBytesShift | kMatch,
                    distances);
      }
      index += n;
      first = (first + n) << 1;
      value <<= 1;
    }
    return false;
  }
};

inline bool FastWalk::Take(std::uint32_t entry, const std::uint16_t* distances) {
  const std::uint64_t before = buffer;
  buffer >>= entry & 63u;
  count -= entry & 63u;
  out += entry >> kBytesShift;
  if ((entry & kMatch) == 0) return true;
  const std::uint16_t distance = distances[buffer & (kFastDistanceSize - 1)];
  // Near the stream's start, zlib's check of the distance against the
  // bytes so far is the careful decode's.
  if ((distance & kDistanceCareful) != 0 ||
      out - (entry >> kBytesShift) < kFartherThanAnyDistance) {
    buffer = before;
    count += entry & 63u;
    out -= entry >> kBytesShift;
    return false;
  }
  buffer >>= distance & 63u;
  count -= distance & 63u;
  return true;
}

// At least 56 bits before a step, which takes at most kFastBits for its
// literals or length and kFastDistanceBits + 13 for a distance, leaving at
// least kFastBits to look up the next entry in before the refill adds more:
// the lookup need not wait for it.
static_assert(56 - kFastBits - (kFastDistanceBits + 13) >= kFastBits);

// A second walk starts this many bytes ahead of the first, or half way to
// the end of the piece where that is nearer; it needs at least
// kSecondWalkBytes to pay. Every end of a block within the first walk's
// part wastes the second one's, so the parts are short (1 KiB measured
// best on a photo's data, with blocks of about 18 KB).
constexpr std::ptrdiff_t kSecondWalkAhead = 1024;
constexpr std::ptrdiff_t kSecondWalkBytes = 512;
// The places the second walk records, at the start of its first steps.
constexpr unsigned kSecondWalkMarks = 64;

void StreamBits::WalkFast(const Codes& codes, std::uint64_t& produced, std::size_t most_bytes) {
  if (end_ - next_ < 8) return;
  const std::uint32_t* const symbols = codes.fast_symbols.data();
  const std::uint16_t* const distances = codes.fast_distances.data();
  // A refill before the first step and after each, from no further than
  // here: each moves on at most seven bytes and reads eight.
  const std::uint8_t* const last =
      next_ + std::min(most_bytes, static_cast<std::size_t>(end_ - next_ - 8));
  FastWalk walk{next_, buffer_, count_, produced};
  // A byte at a time, the careful refill may have left all 64 bits, which
  // a word's refill cannot take.
  if (walk.count <= 56) walk.Refill();
  std::uint32_t entry = symbols[walk.buffer & (kFastSize - 1)];
  // A code longer than the table is found from the counts where it comes.
  const auto step = [&codes, distances](FastWalk& w, std::uint32_t e) {
    return (e & kCareful) == 0 ? w.Take(e, distances) : w.TakeLong(codes.literal, distances);
  };
  for (;;) {
    // One step waits for the one before, so a second walk started at a byte
    // further on runs beside it at next to no cost. Its first steps decode
    // bits that may lie within a code, but a Huffman code soon falls into
    // step with the stream; once this walk, a symbol at a time, reaches a
    // place where the second one's step began, the second walk's symbols
    // from there on are this walk's own, and it takes them as they are.
    // Both look past the window's size only, where no distance needs
    // checking against the bytes so far.
    if (walk.out < kFartherThanAnyDistance || last - walk.next < kSecondWalkBytes) {
      while (walk.next <= last && step(walk, entry)) {
        entry = symbols[walk.buffer & (kFastSize - 1)];
        walk.Refill();
      }
      break;
    }
    const std::uint8_t* const middle =
        walk.next + std::min((last - walk.next) / 2, kSecondWalkAhead);
    FastWalk second{middle, 0, 0, walk.out};
    second.Refill();
    std::uint32_t second_entry = symbols[second.buffer & (kFastSize - 1)];
    struct Mark {
      std::int64_t bit;
      std::uint64_t out;
    };
    std::array<Mark, kSecondWalkMarks> marks;
    unsigned marked = 0;
    bool second_on = true;
    bool careful = false;
    while (walk.next < middle) {
      if (!step(walk, entry)) {
        careful = true;
        break;
      }
      entry = symbols[walk.buffer & (kFastSize - 1)];
      walk.Refill();
      if (second_on) {
        if (marked < kSecondWalkMarks) marks[marked++] = {second.BitFrom(middle), second.out};
        if (!step(second, second_entry)) {
          second_on = false;
        } else {
          second_entry = symbols[second.buffer & (kFastSize - 1)];
          if (second.next <= last) second.Refill();
          else second_on = false;
        }
      }
    }
    if (careful) break;
    // Symbol by symbol up to a place the second walk marked, or past them.
    bool met = false;
    for (unsigned m = 0;;) {
      const std::int64_t bit = walk.BitFrom(middle);
      while (m < marked && marks[m].bit < bit) ++m;
      if (m == marked) break;
      if (marks[m].bit == bit) {
        walk = FastWalk{second.next, second.buffer, second.count,
                        walk.out + (second.out - marks[m].out)};
        met = true;
        break;
      }
      const std::uint32_t one = codes.fast_single[walk.buffer & (kFastSize - 1)];
      if (walk.next > last || !step(walk, one)) {
        careful = true;
        break;
      }
      if (walk.next <= last) walk.Refill();
    }
    if (careful || walk.next > last) break;
    if (walk.count <= 56) walk.Refill();
    entry = symbols[walk.buffer & (kFastSize - 1)];
    if (!met) {
      // Out of step still: on alone to the end of the piece.
      while (walk.next <= last && step(walk, entry)) {
        entry = symbols[walk.buffer & (kFastSize - 1)];
        walk.Refill();
      }
      break;
    }
  }
  next_ = walk.next;
  buffer_ = walk.buffer;
  count_ = walk.count;
  produced = walk.out;
}

// The wide tables walk through at most this many bytes of the stream
// before the walk looks at `stop` and at the bound on the bytes out.
constexpr std::size_t kFastBytesBetweenChecks = std::size_t{1} << 16;
// How often the walk looks at `stop` otherwise, in symbols decoded
// carefully.
constexpr unsigned kStopCheckSymbols = 1u << 12;

// One block's symbols up to its end of block, with `out` bytes out before
// it and at most `most` after it. `since_built` counts the bytes out since
// wide tables were last built, across blocks. The wide tables take what
// they hold; every other symbol is decoded carefully, one at a time.
bool WalkSymbols(StreamBits& in, Codes& codes, std::uint64_t& out, std::uint64_t most,
                 std::uint64_t& since_built, const std::atomic<bool>& stop) {
  std::uint64_t produced = out;
  for (unsigned n = 1;; ++n) {
    if (n % kStopCheckSymbols == 0 && (stop.load(std::memory_order_relaxed) || produced > most))
      return false;
    if (!codes.fast_built && since_built >= kWalkedBetweenBuilds) {
      BuildFast(codes);
      since_built = 0;
    }
    if (codes.fast_built) {
      const std::uint64_t before = produced;
      in.WalkFast(codes, produced, kFastBytesBetweenChecks);
      if (produced != before) {
        if (stop.load(std::memory_order_relaxed) || produced > most) return false;
        since_built += produced - before;
      }
    }
    ++since_built;
    in.Refill();
    const int symbol = Decode(codes.literal, in);
    if (symbol < 0) return false;
    if (symbol < 256) {
      ++produced;
      continue;
    }
    if (symbol == 256) {
      out = produced;
      return produced <= most;
    }
    const auto l = static_cast<std::size_t>(symbol - 257);
    if (l >= kLengthBase.size()) return false;
    std::uint32_t extra = 0;
    if (!in.Take(kLengthExtra[l], extra)) return false;
    const std::uint32_t length = kLengthBase[l] + extra;
    const int d = Decode(codes.distance, in);
    if (d < 0 || static_cast<std::size_t>(d) >= kDistanceBase.size()) return false;
    const auto di = static_cast<std::size_t>(d);
    if (!in.Take(kDistanceExtra[di], extra)) return false;
    // Never further back than the stream's start: zlib's "too far back".
    if (kDistanceBase[di] + extra > produced) return false;
    produced += length;
  }
}

// 0x78: deflate with a 32 KiB window, which zlib opened with 15 window bits
// takes and against which it checks no distance deflate can express.
bool PlainZlibHeader(StreamBits& in) {
  in.Refill();
  std::uint32_t cmf = 0, flg = 0;
  if (!in.Take(8, cmf) || !in.Take(8, flg)) return false;
  return cmf == 0x78 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}

}  // namespace

std::optional<std::uint64_t> VouchedDeflateSize(DeflatePieces& pieces, std::uint64_t most,
                                                const std::atomic<bool>& stop) {
  StreamBits in(pieces);
  if (!PlainZlibHeader(in)) return std::nullopt;
  // The fixed codes are built the first time a block uses them, and keep
  // their wide tables from block to block.
  Codes fixed;
  bool fixed_built = false;
  Codes dynamic;
  std::uint64_t out = 0;
  std::uint64_t since_built = 0;
  for (bool last = false; !last;) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    in.Refill();
    std::uint32_t final_bit = 0, type = 0;
    if (!in.Take(1, final_bit) || !in.Take(2, type)) return std::nullopt;
    last = final_bit != 0;
    if (type == 0) {
      if (!in.Drop(in.Count() % 8)) return std::nullopt;
      in.Refill();
      std::uint32_t length = 0, inverse = 0;
      if (!in.Take(16, length) || !in.Take(16, inverse)) return std::nullopt;
      if (length != (~inverse & 0xFFFFu)) return std::nullopt;
      if (!in.SkipBytes(length)) return std::nullopt;
      out += length;
      if (out > most) return std::nullopt;
    } else if (type == 1) {
      if (!fixed_built && !BuildFixed(fixed)) return std::nullopt;
      fixed_built = true;
      if (!WalkSymbols(in, fixed, out, most, since_built, stop)) return std::nullopt;
    } else if (type == 2) {
      if (!ReadDynamicCodes(in, dynamic) ||
          !WalkSymbols(in, dynamic, out, most, since_built, stop))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qim

#pragma once
// Sixteen-byte strings that all share one std::hash value under 64-bit
// libstdc++, whose string hash (_Hash_bytes, seed 0xc70f6907) can be run
// backwards: every step of its eight-byte block loop is invertible, so for any
// first block there is exactly one second block that lands on a chosen state.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qim::test {

namespace string_hash_detail {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

// kMul is odd, so it has an inverse modulo 2^64 (Newton's iteration).
constexpr std::uint64_t InverseOf(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = InverseOf(kMul);
static_assert(kMul * kMulInverse == 1);

// Its own inverse, because 2 * 47 >= 64.
constexpr std::uint64_t ShiftMix(std::uint64_t v) { return v ^ (v >> 47); }

constexpr std::uint64_t MixBlock(std::uint64_t block) { return ShiftMix(block * kMul) * kMul; }
constexpr std::uint64_t UnmixBlock(std::uint64_t mixed) {
  return ShiftMix(mixed * kMulInverse) * kMulInverse;
}

inline std::uint64_t Load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace string_hash_detail

// `count` distinct 16-byte keys with one std::hash<std::string_view> value,
// none holding a byte of `avoid`.
inline std::vector<std::string> CollidingKeys(std::size_t count, const std::string& avoid) {
  using namespace string_hash_detail;
  const std::uint64_t start = kSeed ^ (16 * kMul);
  constexpr std::uint64_t kTarget = 0x0123456789abcdef;  // the state after both blocks
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    std::string key(16, '\0');
    // Eight lower-case letters spell n in base 26, so the first halves differ.
    std::uint64_t digits = n;
    for (std::size_t i = 0; i < 8; ++i, digits /= 26) key[i] = static_cast<char>('a' + digits % 26);
    const std::uint64_t after_first = (start ^ MixBlock(Load(key.data()))) * kMul;
    const std::uint64_t second = UnmixBlock(after_first ^ (kTarget * kMulInverse));
    std::memcpy(key.data() + 8, &second, 8);
    if (key.find_first_of(avoid) == std::string::npos) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace qim::test

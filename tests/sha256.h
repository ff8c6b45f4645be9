/*
 * Turns a byte buffer into its digest text in one call. The byte overload seeds eight state words,
 * folds every full 64-byte block into them, then pads the remainder and folds that in too. Blocks
 * must go in order, because the state left by one is the starting point of the next. The string
 * overload copies its characters into a byte vector and calls the byte one. Nothing is kept
 * between calls.
 */
#pragma once
// SHA-256 (FIPS 180-4) for pinning whole output files in the tests, so the
// suite needs no crypto library. Only whole buffers are hashed: outputs are
// small enough to read at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qim::test {

namespace sha256_detail {

// Round i adds entry i, so the order matters as much as the values.
inline constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n from 1 to 31: at 0 the left shift would be by 32, which is undefined. RotateRight(1, 2)
// is 0x40000000.
inline constexpr std::uint32_t RotateRight(std::uint32_t v, int n) {
  return (v >> n) | (v << (32 - n));
}

// Reads exactly 64 bytes from block and updates state in place; the caller guarantees the length.
inline void CompressBlock(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w{};
  // Words are assembled high byte first by shifts, so the host's byte order has no effect: 61 62
  // 63 80 becomes 0x61626380.
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  // Each word needs those 16, 15, 7 and 2 places back, so the loop must run upwards. Sums wrap
  // modulo 2^32 by design.
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on a copy because the incoming state is added back at the end.
  std::array<std::uint32_t, 8> v = state;  // a b c d e f g h
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + kRoundConstants[i] + w[i];
    const std::uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const std::uint32_t t2 = s0 + majority;
    // The whole list is computed from the old v before the assignment, so no value is overwritten
    // too early.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (std::size_t i = 0; i < 8; ++i) state[i] += v[i];
}

}  // namespace sha256_detail

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
inline std::string Sha256Hex(const std::vector<std::uint8_t>& data) {
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const std::size_t whole_blocks = data.size() / 64;
  for (std::size_t b = 0; b < whole_blocks; ++b) sha256_detail::CompressBlock(state, &data[b * 64]);

  // The tail, the 0x80 marker and the length in bits fill one or two blocks.
  std::vector<std::uint8_t> tail(data.begin() + static_cast<std::ptrdiff_t>(whole_blocks * 64), data.end());
  // Added even when the data ends on a block boundary. A remainder of 55 bytes still fits one
  // block; 56 bytes become 57 with the marker and run on to 128.
  tail.push_back(0x80);
  while (tail.size() % 64 != 56) tail.push_back(0);
  // Counts the data alone, not the padding, and is stored high byte first: 3 bytes give 24, so the
  // last byte is 0x18.
  const std::uint64_t bits = std::uint64_t{data.size()} * 8;
  for (int shift = 56; shift >= 0; shift -= 8) tail.push_back(static_cast<std::uint8_t>(bits >> shift));
  for (std::size_t b = 0; b < tail.size(); b += 64) sha256_detail::CompressBlock(state, &tail[b]);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Going from the top four bits down keeps leading zeros, so the text has 64 digits for any
  // input.
  for (std::uint32_t word : state)
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(kHex[(word >> shift) & 0xF]);
  return hex;
}

inline std::string Sha256Hex(const std::string& text) {
  return Sha256Hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace qim::test

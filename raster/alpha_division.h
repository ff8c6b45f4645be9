#pragma once
#include <array>
#include <cstdint>

namespace qim {

// Division by a sum of weighted alphas, a divisor of at most 4 * 255, as a
// multiply and a shift: a divide instruction per channel is most of the cost
// of mixing a mark's soft edge. With m = ceil(2^28 / d) and d < 2^10,
// (n * m) >> 28 is n div d exactly for every n below 2^18, which covers every
// numerator a mix can reach (255 d + d div 2).
inline constexpr std::uint32_t kAlphaSumLimit = 4 * 255;
inline constexpr std::uint32_t kAlphaNumeratorLimit = std::uint32_t{1} << 18;

namespace alpha_division_detail {
inline constexpr int kShift = 28;
constexpr std::array<std::uint32_t, kAlphaSumLimit + 1> Reciprocals() {
  std::array<std::uint32_t, kAlphaSumLimit + 1> r{};
  for (std::uint32_t d = 1; d <= kAlphaSumLimit; ++d)
    r[d] = static_cast<std::uint32_t>(((std::uint64_t{1} << kShift) + d - 1) / d);
  return r;
}
inline constexpr std::array<std::uint32_t, kAlphaSumLimit + 1> kReciprocals = Reciprocals();
}  // namespace alpha_division_detail

// n div d for 1 <= d <= kAlphaSumLimit and n < kAlphaNumeratorLimit.
[[nodiscard]] inline std::uint32_t DivideByAlphaSum(std::uint32_t n, std::uint32_t d) {
  return static_cast<std::uint32_t>(
      (std::uint64_t{n} * alpha_division_detail::kReciprocals[d]) >>
      alpha_division_detail::kShift);
}

}  // namespace qim

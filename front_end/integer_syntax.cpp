/*
 * Parses in one pass over a shrinking view: blanks, sign, base prefix, then digits gathered in an
 * unsigned 64-bit magnitude. The sign is applied last, because its range rule depends on the base.
 */
#include "front_end/integer_syntax.h"

namespace qim {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base, so the digit test in ParseInteger rejects the character.
  return 99;
}

// Strips a base prefix and returns its base, or 10 without one.
unsigned take_base(std::string_view& s) {
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    return 16;
  }
  if (s.empty()) return 10;
  switch (s.front()) {
    case '$': case 'x': case 'X': s.remove_prefix(1); return 16;
    case '&': s.remove_prefix(1); return 8;
    case '%': s.remove_prefix(1); return 2;
    default: return 10;
  }
}

}  // namespace

std::optional<std::int32_t> ParseInteger(std::string_view s) {
  if (s.size() > 255) return std::nullopt;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const unsigned base = take_base(s);
  // Rejects input with no digits, such as "-" or "$".
  if (s.empty()) return std::nullopt;

  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(d);
    // Checking after each digit keeps the magnitude within 32 bits, so the next multiplication
    // cannot overflow 64.
    if (magnitude > 0xFFFFFFFFu) return std::nullopt;
  }

  if (base == 10) {
    if (magnitude > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
  }
  std::uint32_t pattern = static_cast<std::uint32_t>(magnitude);
  // Negation wraps: "-$1" becomes FFFFFFFF, which is -1, and "-$FFFFFFFF" becomes 1.
  if (negative) pattern = 0u - pattern;
  return static_cast<std::int32_t>(pattern);
}

}  // namespace qim

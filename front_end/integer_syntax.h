#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qim {

// Leading blanks and tabs, an optional sign, an optional base prefix ("$",
// "x", "X", "0x", "0X" hexadecimal, "&" octal, "%" binary), then digits of
// that base and nothing else. Decimal values must fit a signed 32-bit value;
// prefixed values go up to FFFFFFFF as a two's-complement pattern, which a
// "-" negates. Values over 255 characters are invalid.
std::optional<std::int32_t> ParseInteger(std::string_view text);

}  // namespace qim

#pragma once
// Small readers for the content tests, which look at a file's first bytes
// (the format table only asks once there are at least 8 of them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "raster/codecs/decoders.h"

namespace qim {

inline bool StartsWith(Bytes d, std::initializer_list<std::uint8_t> signature) {
  return d.size() >= signature.size() && std::equal(signature.begin(), signature.end(), d.begin());
}

inline std::uint32_t U32leAt(Bytes d, std::size_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) |
         (std::uint32_t{d[at + 2]} << 16) | (std::uint32_t{d[at + 3]} << 24);
}

inline bool OneOf(std::uint8_t v, std::initializer_list<std::uint8_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace qim

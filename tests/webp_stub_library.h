#pragma once
// What the stand-in libwebp of the tests decodes every file to: a square
// whose top half and bottom half differ, each a whole row of 16 x 16 JPEG
// blocks so that chroma subsampling leaves both colours clean. Its size is
// none of the fixtures', so an output shows which library decoded it.
#include <cstdint>

namespace qim::test {

inline constexpr int kStubWebpSide = 32;
struct StubColour {
  std::uint8_t b, g, r;
};
inline constexpr StubColour kStubTop{0x30, 0xA0, 0xE0};
inline constexpr StubColour kStubBottom{0xC0, 0x40, 0x20};

}  // namespace qim::test

// A stand-in for libwebp exporting the two functions the program calls. It
// accepts any data and ignores it.
#include <cstddef>
#include <cstdint>

#include "tests/webp_stub_library.h"

namespace {

using qim::test::kStubWebpSide;

// Pixels are written in B, G, R, A byte order, the layout the decode function below promises, and
// are fully opaque.
void FillRow(std::uint8_t* row, const qim::test::StubColour& colour) {
  for (int x = 0; x < kStubWebpSide; ++x) {
    row[x * 4 + 0] = colour.b;
    row[x * 4 + 1] = colour.g;
    row[x * 4 + 2] = colour.r;
    row[x * 4 + 3] = 0xFF;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int WebPGetInfo(const std::uint8_t*, std::size_t, int* width,
                                                       int* height) {
  *width = kStubWebpSide;
  *height = kStubWebpSide;
  return 1;
}

__attribute__((visibility("default"))) std::uint8_t* WebPDecodeBGRAInto(const std::uint8_t*, std::size_t,
                                                                        std::uint8_t* out,
                                                                        std::size_t out_size, int stride) {
  // At the smallest stride, 32 * 4 = 128 bytes, the buffer must hold 128 * 32 = 4096 bytes. The
  // product is taken in size_t so that a large stride cannot overflow int.
  if (stride < kStubWebpSide * 4 || out_size < static_cast<std::size_t>(stride) * kStubWebpSide)
    return nullptr;
  // Rows 0 to 15 get the top colour and rows 16 to 31 the bottom one.
  for (int y = 0; y < kStubWebpSide; ++y)
    FillRow(out + std::ptrdiff_t{y} * stride,
            y < kStubWebpSide / 2 ? qim::test::kStubTop : qim::test::kStubBottom);
  return out;
}

}  // extern "C"

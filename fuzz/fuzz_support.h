#pragma once
// Shared by every fuzz target: run one decoder on the input with a small
// pixel limit and read every output pixel, so that uninitialised or
// out-of-bounds pixel memory shows up under the sanitizers. A RasterError is
// a clean refusal; anything else (InternalError included) escapes and aborts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "raster/bitmap.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim::fuzz {

inline constexpr Limits kFuzzLimits{1u << 20};

inline void Consume(const TBitmap& b) {
  std::uint32_t sum = 0;
  for (const TPixel& p : b.Pixels()) sum += p.B ^ p.G ^ p.R ^ p.A;
  volatile std::uint32_t sink = sum;
  (void)sink;
}

template <typename Decode>
int RunDecoder(Decode decode, const std::uint8_t* data, std::size_t size) {
  try {
    Consume(decode(std::span<const std::uint8_t>(data, size), kFuzzLimits));
  } catch (const RasterError&) {
  }
  return 0;
}

}  // namespace qim::fuzz

#define QIM_DECODER_FUZZ_TARGET(decoder)                                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return qim::fuzz::RunDecoder(decoder, data, size);                                \
  }

// Besides decoding, holds the quick bottom-left pixel to the decoding: where
// the image decodes, the quick way must not fail and must find its pixel.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "raster/codecs/decoders.h"

namespace {

qim::TBitmap DecodeCollected(qim::Bytes data, const qim::Limits& limits) {
  return qim::DecodePng(data, limits);
}

void CheckBottomLeft(const std::uint8_t* data, std::size_t size) {
  const std::optional<qim::TBitmap> decoded = qim::fuzz::TryDecode(DecodeCollected, data, size);
  if (!decoded) return;
  try {
    const qim::TPixel quick =
        qim::PngBottomLeftPixel(qim::Bytes(data, size), qim::fuzz::kFuzzLimits);
    if (quick == decoded->At(0, decoded->Height() - 1)) return;
    std::fprintf(stderr, "the quick bottom-left pixel differs from the decoded one\n");
  } catch (const qim::RasterError& e) {
    std::fprintf(stderr, "the quick bottom-left pixel failed (%s) where decoding did not\n",
                 e.reason());
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qim::fuzz::RunDecoder(DecodeCollected, data, size);
  CheckBottomLeft(data, size);
  return 0;
}

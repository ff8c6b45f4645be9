#include "fuzz/fuzz_support.h"
#include "raster/codecs/decoders.h"

// The whole-bitmap overload of the decoder, named apart from its streaming one.
QIM_DECODER_FUZZ_TARGET([](qim::Bytes bytes, const qim::Limits& pixel_limits) {
  return qim::DecodeJpeg(bytes, pixel_limits);
})

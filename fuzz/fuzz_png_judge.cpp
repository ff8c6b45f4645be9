// A PNG decoded with its rows from ISA-L while zlib judges the same image
// data on a second thread, against the same PNG on zlib alone: the same
// pixels, or a failure of the same kind for the same reason.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "raster/codecs/decoders.h"

namespace {

struct Outcome {
  bool ok = false;
  qim::FailureKind kind = qim::FailureKind::Corrupt;
  std::string reason;
  std::vector<qim::TPixel> pixels;
};

// Every image is judged, whatever its size.
constexpr qim::Tuning kJudged{.decoder_helper = true,
                              .helper_from_pixels = 0,
                              .inflater = qim::Inflater::kIsal,
                              .checksums = false};

Outcome Decode(const qim::Tuning& tuning, const std::uint8_t* data, std::size_t size) {
  Outcome outcome;
  try {
    const qim::TBitmap b =
        qim::DecodePng(qim::Bytes(data, size), qim::Limits(qim::fuzz::kFuzzLimits.max_pixels, tuning));
    outcome.ok = true;
    outcome.pixels.assign(b.Pixels().begin(), b.Pixels().end());
  } catch (const qim::RasterError& e) {
    outcome.kind = e.kind();
    outcome.reason = e.reason();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome alone = Decode(qim::fuzz::kFuzzLimits.tuning, data, size);
  const Outcome judged = Decode(kJudged, data, size);
  if (alone.ok != judged.ok || alone.kind != judged.kind || alone.reason != judged.reason) {
    std::fprintf(stderr, "judged: %s, zlib alone: %s\n", judged.ok ? "ok" : judged.reason.c_str(),
                 alone.ok ? "ok" : alone.reason.c_str());
    std::abort();
  }
  if (alone.pixels != judged.pixels) {
    std::fprintf(stderr, "judged and zlib alone give different pixels\n");
    std::abort();
  }
  return 0;
}

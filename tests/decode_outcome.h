#pragma once
// What decoding an image gave, for tests that compare two ways of reading
// the same bytes: its pixels, or how it failed.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "raster/bitmap.h"
#include "raster/raster_error.h"

namespace qim::test {

struct DecodeOutcome {
  std::optional<FailureKind> failure;
  std::string reason;
  std::int32_t width = 0, height = 0;
  std::vector<TPixel> pixels;

  friend bool operator==(const DecodeOutcome&, const DecodeOutcome&) = default;
};

inline void PrintTo(const DecodeOutcome& o, std::ostream* os) {
  if (o.failure) {
    *os << *o.failure << " (" << o.reason << ")";
  } else {
    *os << o.width << " x " << o.height;
  }
}

}  // namespace qim::test

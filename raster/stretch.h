#pragma once
#include <cstdint>

#include "raster/bitmap.h"

namespace qim {

// A resized copy made without a filter kernel: each result pixel comes from
// at most two source pixels per axis, copied or mixed with fixed weights.
// A zero or negative size gives an empty bitmap.
[[nodiscard]] TBitmap StretchTo(const TBitmap& source, std::int32_t new_width,
                                std::int32_t new_height);

}  // namespace qim

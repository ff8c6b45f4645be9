#pragma once
// Undoing PNG's scanline filters (None, Sub, Up, Average, Paeth), one row at
// a time. Every implementation gives exactly the bytes of the portable one;
// the vector ones exist because filtering is most of a PNG's decoding time
// once inflating is done.
#include <cstddef>
#include <cstdint>

#include "raster/tuning.h"

namespace qim {

// Undoes filter type `filter` (0..4) on the `size` sample bytes of `row`, in
// place. `prev` is the row above, already unfiltered: all zero above the
// first row of an image or pass. Any other filter type fails as
// "png: bad filter".
using RowUnfilter = void (*)(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                             std::size_t size);

// The fastest path this processor runs.
[[nodiscard]] UnfilterPath FastestUnfilterPath();
// Whether this processor runs `path`.
[[nodiscard]] bool UnfilterPathRuns(UnfilterPath path);

// The unfilter of `path` for pixels of `bytes_per_pixel` bytes (1 for depths
// below 8 bits, else 1, 2, 3, 4, 6 or 8). Sizes the vector paths do not
// speed up get the portable code. `path` must run here.
[[nodiscard]] RowUnfilter ChooseRowUnfilter(std::size_t bytes_per_pixel, UnfilterPath path);

}  // namespace qim

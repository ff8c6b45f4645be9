#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "raster/bitmap.h"

namespace qim {

// The whole baseline JFIF stream for the bitmap's colours (alpha ignored):
// 2x2,1x1,1x1 YCbCr, the standard tables scaled to `quality`, standard
// Huffman tables, no restart interval. Fails for a side of 0 or above 65500.
[[nodiscard]] std::vector<std::uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality);

// Encodes first, then replaces the file; a failed encoding leaves it untouched.
void WriteJpegFile(const TBitmap& bitmap, const std::string& file_name, int quality);

}  // namespace qim

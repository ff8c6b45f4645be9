#pragma once
// Loading an image file: read it whole, choose the format by the scoring
// table, decode, and clear every fully transparent pixel to (0, 0, 0, 0).
#include <string>
#include <string_view>

#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"

namespace qim {

[[nodiscard]] TBitmap LoadImageFile(const std::string& file_name);

// The byte-level core of LoadImageFile: the name only lends its extension.
// The declared size is held both to `limits` and to what the data's size
// pays for (LimitsForFileOf); beyond either it fails as "too large".
[[nodiscard]] TBitmap DecodeImageData(std::string_view file_name, Bytes data,
                                      const Limits& limits = {});

}  // namespace qim

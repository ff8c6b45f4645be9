#pragma once
// The format table: detection scores and the decoder of each format, in the
// table's order, which also settles ties (the earlier row wins).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "raster/codecs/decoders.h"

namespace qim {

struct ImageFormat {
  std::string_view name;
  std::array<std::string_view, 3> extensions;  // lower case, with the dot
  // Points from the file's content; only consulted for files of 8 bytes or more.
  int (*content_score)(Bytes data);
  // Null for formats that are recognised but refused.
  StreamDecoder decode;
  // Rows come out as they are decoded; otherwise the whole image is decoded
  // first and then handed out.
  bool streams = false;
  // Never gives a pixel with alpha below 255, so nothing is ever cleared.
  bool always_opaque = false;
  // A quicker way to the decoder's bottom-left pixel than decoding every
  // row; null where there is none.
  TPixel (*bottom_left)(Bytes data, const Limits& limits) = nullptr;
};

// The rows in table order.
[[nodiscard]] std::span<const ImageFormat> ImageFormats();

// The extension of the last path component, from its last dot, lower-cased;
// empty when there is no dot or the dot is the component's first character.
[[nodiscard]] std::string lower_extension(std::string_view file_name);

// The winning format, or null when every format scores 0.
[[nodiscard]] const ImageFormat* ChooseFormat(std::string_view file_name, Bytes data);

// How many first bytes of a file ChooseFormatFromStart wants.
inline constexpr std::size_t kFormatStartBytes = 48;

// The format ChooseFormat gives for a whole file, chosen from its first
// kFormatStartBytes bytes alone where those settle it: where the file
// starts with the PNG signature, or with a JPEG's FF D8. Each scores 0 on
// every other content test, and none of them looks further than those
// bytes or, for BMP, LazPaint and Paint.NET, the file's size, on which a
// file with that start scores 0 anyway; JPEG, the table's first row, wins
// every tie an extension makes. Null where the start does not settle it.
[[nodiscard]] const ImageFormat* ChooseFormatFromStart(std::string_view file_name, Bytes start);

}  // namespace qim

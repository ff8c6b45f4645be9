#pragma once
// The step each command takes for every image it reads: a name that is
// empty, a name that is not an existing file and a file that does not load
// each stop the command with a status of its own, checked in that order.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorImgMan/file_checks.h"
#include "raster/codecs/image_file.h"
#include "raster/files/file_io.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

// An origin up to this size is read whole; a larger one that is a PNG (or,
// for WATERMARK, a JPEG) is read from its file a piece at a time, so its
// bytes are never all held.
inline constexpr std::uint64_t kReadWholeBytes = std::uint64_t{4} << 20;

// The format of a large origin where its first bytes settle it; null where
// the whole file is needed for that.
inline const ImageFormat* FormatFromStart(std::string_view origin_name, const OpenedFile& origin) {
  std::array<std::uint8_t, kFormatStartBytes> start{};
  origin.ReadAt(0, start);
  return ChooseFormatFromStart(origin_name, start);
}

// The statuses one command gives for one image, by the way its step stops.
template <typename Status>
struct ImageStepStatuses {
  Status no_name, not_a_file, not_loaded;
};

// Decodes the image `name` into `sink`, or gives the status that stops the
// command; any failure of the load, running out of memory included, is
// `not_loaded`. `sink` sees the rows LoadImageFile's bitmap would hold.
template <typename Status>
std::optional<Status> LoadImageStep(const std::string& name,
                                    const ImageStepStatuses<Status>& statuses, RowSink& sink,
                                    const Limits& limits = {}) {
  if (name.empty()) return statuses.no_name;
  if (!IsExistingFile(name)) return statuses.not_a_file;
  try {
    const std::vector<std::uint8_t> data = ReadRegularFile(name);
    DecodeImageRows(LoadableFormat(name, data), data, sink, limits);
  } catch (const std::exception&) {
    return statuses.not_loaded;
  }
  return std::nullopt;
}

}  // namespace qim

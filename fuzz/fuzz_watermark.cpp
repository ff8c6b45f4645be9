// WATERMARK without files: two images and the Q= and H= values go through
// the command's own steps, from the origin's bytes and the loaded mark to the
// JPEG bytes it would write, and the result must be the one the same job
// gives on whole bitmaps (tests/whole_jobs.h). The input is laid out so that
// a mutation of one part leaves the others where they were:
//   byte 0      Q= value: 1 + byte % 100; from 128 up, the origin's rows are
//               consumed on a second thread
//   bytes 1-2   H= value: a signed 16-bit little-endian number (0 or less:
//               no scaling)
//   byte 3      the origin's extension, picked as in fuzz_load
//   byte 4      the mark's extension, likewise
//   bytes 5-8   the origin's length, 32-bit little-endian, cut to what
//               follows
//   then        the origin's bytes, and the rest of the input is the mark
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "QorImgMan/watermark.h"
#include "QorImgMan/watermark_geometry.h"
#include "fuzz/fuzz_support.h"
#include "raster/codecs/image_file.h"
#include "tests/whole_jobs.h"

namespace {

constexpr std::size_t kHeaderSize = 9;

struct WatermarkInput {
  std::uint8_t quality;
  bool overlap;
  std::int32_t target_height;
  std::string origin_name, mark_name;
  std::span<const std::uint8_t> origin, mark;
};

qim::Limits LimitsOf(const WatermarkInput& in) {
  qim::Limits limits = qim::fuzz::kFuzzLimits;
  limits.tuning.overlap = in.overlap;
  limits.tuning.helper_from_pixels = 0;
  return limits;
}

WatermarkInput SplitInput(std::span<const std::uint8_t> data) {
  WatermarkInput in;
  in.quality = static_cast<std::uint8_t>(1 + data[0] % 100);
  in.overlap = data[0] >= 128;
  in.target_height = static_cast<std::int16_t>(data[1] | data[2] << 8);
  in.origin_name = qim::fuzz::NamePickedBy(data[3]);
  in.mark_name = qim::fuzz::NamePickedBy(data[4]);
  const std::uint32_t declared =
      std::uint32_t{data[5]} | std::uint32_t{data[6]} << 8 | std::uint32_t{data[7]} << 16 |
      std::uint32_t{data[8]} << 24;
  const std::span<const std::uint8_t> images = data.subspan(kHeaderSize);
  const std::size_t origin_size = std::min<std::size_t>(declared, images.size());
  in.origin = images.first(origin_size);
  in.mark = images.subspan(origin_size);
  return in;
}

// The result's size: the origin's, once scaled. Large results would only
// spend the time on stretching and encoding, without reaching new code.
std::uint64_t ResultPixels(std::pair<std::int32_t, std::int32_t> origin,
                           std::int32_t target_height) {
  const auto [origin_width, origin_height] = origin;
  if (target_height <= 0)
    return static_cast<std::uint64_t>(origin_width) * static_cast<std::uint64_t>(origin_height);
  const std::int32_t width = qim::WidthAtHeight({origin_width, origin_height}, target_height);
  if (width <= 0) return 0;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(target_height);
}

// Stretching and drawing bitmaps this small can only fail through a fault
// of ours (an InternalError, say), which the step turns into its status.
// Encoding may fail for the file's own reasons: a side of 0 or over 65500.
bool StepCannotFailAtThisSize(qim::WatermarkStatus status) {
  return status == qim::WatermarkStatus::ScalingOriginFailed ||
         status == qim::WatermarkStatus::ShrinkingMarkFailed ||
         status == qim::WatermarkStatus::DrawingFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  const WatermarkInput in = SplitInput({data, size});
  qim::TBitmap mark;
  try {
    mark = qim::DecodeImageData(in.mark_name, in.mark, qim::fuzz::kFuzzLimits);
  } catch (const qim::RasterError&) {
    return 0;  // the command's 203, or 103 when the origin fails too
  }
  const auto declared = qim::fuzz::DeclaredSize(in.origin_name, in.origin);
  try {
    // Encoding costs far more per pixel than decoding; larger results would
    // only slow the search down without reaching new code.
    if (declared && ResultPixels(*declared, in.target_height) > qim::fuzz::kMaxEncodedPixels)
      return 0;
    const qim::WatermarkOutcome whole = qim::test::WholeWatermark(
        in.origin_name, in.origin, mark, in.target_height, in.quality, qim::fuzz::kFuzzLimits);
    const qim::WatermarkOutcome streamed =
        qim::WatermarkedJpeg(in.origin_name, in.origin, mark.Clone(), in.target_height,
                             in.quality, LimitsOf(in));
    if (StepCannotFailAtThisSize(streamed.status)) {
      std::fprintf(stderr, "watermark step failed: %d\n", qim::StatusValue(streamed.status));
      std::abort();
    }
    if (streamed.status != whole.status || streamed.jpeg != whole.jpeg) {
      std::fprintf(stderr, "streamed watermark differs: status %d, whole %d\n",
                   qim::StatusValue(streamed.status), qim::StatusValue(whole.status));
      std::abort();
    }
  } catch (const std::range_error&) {
    // A size the command's arithmetic has no answer for: its 217.
  } catch (const std::overflow_error&) {
  }
  return 0;
}

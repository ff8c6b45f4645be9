/*
 * Fills a watermark command from keyed arguments in the order given, then executes it. A bad
 * number returns its own status before anything is executed; unknown keys are ignored and a
 * repeated key overwrites the earlier value.
 */
#include <algorithm>
#include <optional>

#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "front_end/front_end.h"
#include "front_end/integer_syntax.h"

namespace qim {

std::int32_t RunWatermarkFrontEnd(std::span<const std::string_view> args) {
  TWatermark command;
  for (std::string_view arg : args.subspan(1)) {
    // substr throws when it starts past the end, so arguments shorter than two characters give an
    // empty value.
    const std::string_view value = arg.substr(std::min<std::size_t>(2, arg.size()));
    if (HasKey(arg, "O=")) {
      command.OriginFile = value;
    } else if (HasKey(arg, "W=")) {
      command.WatermarkFile = value;
    } else if (HasKey(arg, "D=")) {
      command.DestinationFile = value;
    } else if (HasKey(arg, "Q=")) {
      const std::optional<std::int32_t> q = ParseInteger(value);
      // Nothing after a bad value is read.
      if (!q || *q < 1 || *q > 100) return StatusValue(FrontEndStatus::BadQuality);
      command.JpegQuality = static_cast<std::uint8_t>(*q);
    } else if (HasKey(arg, "H=")) {
      const std::optional<std::int32_t> h = ParseInteger(value);
      if (!h) return StatusValue(FrontEndStatus::BadHeight);
      command.TargetHeight = *h;
    }
  }
  return command.Execute();
}

}  // namespace qim

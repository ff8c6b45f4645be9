// MioMap / iGO "RL" bitmaps. No description of the layout is public; all
// that is known is the start of the file:
//
//   0   "RL" (52 4C)
//   2   u16le 0 or 1, presumably a version or a compression flag
//
// A recognised file fails cleanly: guessing a layout would turn real files
// into wrong pictures, which is worse than refusing them.
#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

bool HasMioMapHeader(Bytes data) {
  if (data.size() < 4) return false;
  ByteReader in(data);
  const std::uint8_t r = in.u8();
  const std::uint8_t l = in.u8();
  const std::uint16_t variant = in.u16le();
  return r == 0x52 && l == 0x4C && variant <= 1;
}

}  // namespace

TBitmap DecodeMioMap(Bytes data, const Limits&) {
  if (!HasMioMapHeader(data)) throw RasterError(FailureKind::Corrupt, "miomap: bad header");
  throw RasterError(FailureKind::Unsupported, "miomap: layout not documented");
}

int ScoreMioMap(Bytes d) {
  if (!StartsWith(d, {0x52, 0x4C})) return 0;
  return (d[2] < 2 && d[3] == 0) ? 2 : 1;
}

}  // namespace qim

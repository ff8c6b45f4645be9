// Formats that are recognised, so that they do not load as something else,
// but never decoded: Paint.NET, OpenRaster, oXo, TIFF and SVG. Only their
// content tests live here.
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"

namespace qim {

int ScorePaintNet(Bytes d) {
  if (!StartsWith(d, {0x50, 0x44, 0x4E, 0x33})) return 0;
  const std::uint64_t header = std::uint64_t{d[4]} | (std::uint64_t{d[5]} << 8) |
                               (std::uint64_t{d[6]} << 16);
  if (header + 8 > d.size()) return 0;
  return d[7] == 0x3C ? 2 : 1;
}

int ScoreOpenRaster(Bytes d) { return StartsWith(d, {0x50, 0x4B, 0x03, 0x04}) ? 1 : 0; }

int ScoreOxo(Bytes d) {
  if (!StartsWith(d, {0x6F, 0x58, 0x6F, 0x20})) return 0;
  return (d[4] == 1 && d[5] == 0 && d[6] == 0 && d[7] == 0) ? 2 : 1;
}

int ScoreTiff(Bytes d) {
  return (StartsWith(d, {0x49, 0x49, 0x2A, 0x00}) || StartsWith(d, {0x4D, 0x4D, 0x00, 0x2A})) ? 1
                                                                                               : 0;
}

int ScoreSvg(Bytes d) {
  return (StartsWith(d, {0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20}) ||
          StartsWith(d, {0x3C, 0x73, 0x76, 0x67, 0x20}))
             ? 1
             : 0;
}

}  // namespace qim

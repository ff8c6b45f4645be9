#pragma once
// One entry point per input format. Each takes the whole file's bytes,
// checks the content on its own, and returns a fully decoded bitmap or throws
// RasterError. The loader clears alpha-0 pixels afterwards, so a decoder may
// leave any colour under alpha 0.
#include <cstdint>
#include <span>

#include "raster/bitmap.h"
#include "raster/limits.h"

namespace qim {

using Bytes = std::span<const std::uint8_t>;

// Each format's file holds its content test and its decoder side by side.
// A content test gives points from the file's first bytes (at least 8 of
// them); the format table adds one for a matching extension.
TBitmap DecodeJpeg(Bytes data, const Limits& limits);
int ScoreJpeg(Bytes data);
TBitmap DecodePng(Bytes data, const Limits& limits);
int ScorePng(Bytes data);
bool StartsWithPngSignature(Bytes data);  // also tells an icon's PNG entries
TBitmap DecodeGif(Bytes data, const Limits& limits);
int ScoreGif(Bytes data);
TBitmap DecodeBmp(Bytes data, const Limits& limits);
int ScoreBmp(Bytes data);
TBitmap DecodeMioMap(Bytes data, const Limits& limits);
int ScoreMioMap(Bytes data);
TBitmap DecodeIco(Bytes data, const Limits& limits);  // icon.cpp, with CUR
int ScoreIco(Bytes data);
TBitmap DecodeCur(Bytes data, const Limits& limits);
int ScoreCur(Bytes data);
TBitmap DecodePcx(Bytes data, const Limits& limits);
int ScorePcx(Bytes data);
TBitmap DecodeLazPaint(Bytes data, const Limits& limits);
int ScoreLazPaint(Bytes data);
TBitmap DecodePsd(Bytes data, const Limits& limits);
int ScorePsd(Bytes data);
TBitmap DecodeTga(Bytes data, const Limits& limits);
int ScoreTga(Bytes data);
TBitmap DecodeXwd(Bytes data, const Limits& limits);
int ScoreXwd(Bytes data);
TBitmap DecodeXpm(Bytes data, const Limits& limits);
int ScoreXpm(Bytes data);
TBitmap DecodePnm(Bytes data, const Limits& limits);
int ScorePnm(Bytes data);
TBitmap DecodeWebp(Bytes data, const Limits& limits);
int ScoreWebp(Bytes data);

// Recognised and refused (refused.cpp): content tests only.
int ScorePaintNet(Bytes data);
int ScoreOpenRaster(Bytes data);
int ScoreOxo(Bytes data);
int ScoreTiff(Bytes data);
int ScoreSvg(Bytes data);

}  // namespace qim

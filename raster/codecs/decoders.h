#pragma once
// One entry point per input format. Each takes the whole file's bytes and
// checks the content on its own. Formats that stream hand their rows to a
// RowSink as they are decoded; the others return a fully decoded bitmap,
// which the format table hands out as rows. Failures throw RasterError. The
// loader clears alpha-0 pixels afterwards, so a decoder may leave any colour
// under alpha 0.
#include <cstdint>
#include <memory>
#include <span>

#include "raster/bitmap.h"
#include "raster/limits.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

using Bytes = std::span<const std::uint8_t>;

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

using StreamDecoder = void (*)(Bytes data, const Limits& limits, RowSink& sink);

// A streaming decoder's rows collected whole, exactly as it gives them.
[[nodiscard]] TBitmap CollectRows(StreamDecoder decode, Bytes data, const Limits& limits);

// A decoder of whole bitmaps as the format table runs it.
template <TBitmap (*Decode)(Bytes, const Limits&)>
void DecodeWhole(Bytes data, const Limits& limits, RowSink& sink) {
  HandOutRows(Decode(data, limits), sink);
}

// Each format's file holds its content test and its decoder side by side.
// A content test gives points from the file's first bytes (at least 8 of
// them); the format table adds one for a matching extension.
void DecodeJpeg(Bytes data, const Limits& limits, RowSink& sink);
[[nodiscard]] inline TBitmap DecodeJpeg(Bytes data, const Limits& limits) {
  return CollectRows(DecodeJpeg, data, limits);
}
class OpenedFile;
// How much of a JPEG read from its file is read at once, into one buffer.
inline constexpr std::size_t kJpegPieceBytes = std::size_t{256} << 10;
// A JPEG whose header has been read and checked: what DecodeJpeg does
// before its first row, kept for the rows that follow. `data` must outlive
// it.
class JpegUpToRows {
 public:
  // Fails where DecodeJpeg fails before its first row.
  JpegUpToRows(Bytes data, const Limits& limits);
  // The same JPEG read from `file` a piece of `piece_bytes` at a time
  // through one buffer, never whole: the same rows and failures as its
  // bytes in memory give, or InputOutput where the file is no longer as it
  // was when opened, by the time its last row is decoded.
  JpegUpToRows(const OpenedFile& file, const Limits& limits,
               std::size_t piece_bytes = kJpegPieceBytes);
  ~JpegUpToRows();
  JpegUpToRows(JpegUpToRows&&) noexcept;
  JpegUpToRows& operator=(JpegUpToRows&&) noexcept;

  // The size DecodeRows starts its sink with.
  [[nodiscard]] ImageSize size() const;
  // The rows DecodeJpeg gives, failing where it fails; runs once.
  void DecodeRows(RowSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The pixel at column 0 of the last row, as DecodeJpeg gives it.
[[nodiscard]] TPixel JpegBottomLeftPixel(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreJpeg(Bytes data);
void DecodePng(Bytes data, const Limits& limits, RowSink& sink);
[[nodiscard]] inline TBitmap DecodePng(Bytes data, const Limits& limits) {
  return CollectRows(DecodePng, data, limits);
}
// The pixel DecodePng gives at (0, height - 1), without decoding the rows;
// fails only where DecodePng fails.
[[nodiscard]] TPixel PngBottomLeftPixel(Bytes data, const Limits& limits);
[[nodiscard]] int ScorePng(Bytes data);
[[nodiscard]] bool StartsWithPngSignature(Bytes data);  // also tells an icon's PNG entries
[[nodiscard]] TBitmap DecodeGif(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreGif(Bytes data);
[[nodiscard]] TBitmap DecodeBmp(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreBmp(Bytes data);
[[nodiscard]] TBitmap DecodeMioMap(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreMioMap(Bytes data);
[[nodiscard]] TBitmap DecodeIco(Bytes data, const Limits& limits);  // icon.cpp, with CUR
[[nodiscard]] int ScoreIco(Bytes data);
[[nodiscard]] TBitmap DecodeCur(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreCur(Bytes data);
[[nodiscard]] TBitmap DecodePcx(Bytes data, const Limits& limits);
[[nodiscard]] int ScorePcx(Bytes data);
[[nodiscard]] TBitmap DecodeLazPaint(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreLazPaint(Bytes data);
[[nodiscard]] TBitmap DecodePsd(Bytes data, const Limits& limits);
[[nodiscard]] int ScorePsd(Bytes data);
[[nodiscard]] TBitmap DecodeTga(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreTga(Bytes data);
[[nodiscard]] TBitmap DecodeXwd(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreXwd(Bytes data);
[[nodiscard]] TBitmap DecodeXpm(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreXpm(Bytes data);
[[nodiscard]] TBitmap DecodePnm(Bytes data, const Limits& limits);
[[nodiscard]] int ScorePnm(Bytes data);
[[nodiscard]] TBitmap DecodeWebp(Bytes data, const Limits& limits);
[[nodiscard]] int ScoreWebp(Bytes data);

// Recognised and refused (refused.cpp): content tests only.
[[nodiscard]] int ScorePaintNet(Bytes data);
[[nodiscard]] int ScoreOpenRaster(Bytes data);
[[nodiscard]] int ScoreOxo(Bytes data);
[[nodiscard]] int ScoreTiff(Bytes data);
[[nodiscard]] int ScoreSvg(Bytes data);

}  // namespace qim

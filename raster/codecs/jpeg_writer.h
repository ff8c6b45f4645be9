#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "raster/bitmap.h"

namespace qim {

class JpegCompressor;  // the libjpeg object behind JpegRowEncoder

// Where the encoder's bytes go; Write throws RasterError on failure.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

// Fails as the encoder would (RasterError with the same kinds) for a side of
// 0 or above 65500, without starting it.
void CheckJpegEncodable(std::int32_t width, std::int32_t height);

// The baseline JFIF stream for rows of colours (alpha ignored), handed to
// `out` a fixed-size piece at a time as it is made: 2x2,1x1,1x1 YCbCr, the
// standard tables scaled to `quality` (clamped to 1..100), standard Huffman
// tables, no restart interval. The constructor writes nothing yet and fails
// for a side of 0 or above 65500. Once a call has failed, every later call
// fails the same way. libjpeg's object is made, used and destroyed on the
// thread that constructs the encoder.
class JpegRowEncoder {
 public:
  JpegRowEncoder(std::int32_t width, std::int32_t height, int quality, ByteOutput& out);
  ~JpegRowEncoder();
  JpegRowEncoder(const JpegRowEncoder&) = delete;
  JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;

  // `count` rows of the width's pixels, top to bottom, after the rows so far.
  void WriteRows(const TPixel* rows, std::int32_t count);
  // After the last row; every byte has then been written to `out`.
  void Finish();

 private:
  std::unique_ptr<JpegCompressor> compressor_;
};

// The whole stream JpegRowEncoder makes for the bitmap, in memory.
[[nodiscard]] std::vector<std::uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality);

// Encodes first, then replaces the file; a failed encoding leaves it untouched.
void WriteJpegFile(const TBitmap& bitmap, const std::string& file_name, int quality);

}  // namespace qim

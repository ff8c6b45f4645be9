// The whole load-and-convert path: the first byte picks the file name's
// extension (so that every row of the format table can win), the rest is the
// file. A loaded image goes through PNG_TO_JPG's own step, flattened in place
// and encoded, as the command does before it writes the bytes.
#include <string>

#include "QorImgMan/png_to_jpg.h"
#include "fuzz/fuzz_support.h"
#include "raster/codecs/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string name = qim::fuzz::NamePickedBy(data[0]);
  try {
    qim::TBitmap image = qim::DecodeImageData(
        name, std::span<const std::uint8_t>(data + 1, size - 1), qim::fuzz::kFuzzLimits);
    qim::fuzz::Consume(image);
    // Encoding costs far more per pixel than decoding; larger images would
    // only slow the search down without reaching new code.
    if (image.PixelCount() <= qim::fuzz::kMaxEncodedPixels) (void)qim::FlattenedJpeg(image);
  } catch (const qim::RasterError&) {
  }
  return 0;
}

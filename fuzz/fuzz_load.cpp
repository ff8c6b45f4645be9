// The whole load-and-save path: the first byte picks the file name's
// extension (so that every row of the format table can win), the rest is the
// file. A loaded image is flattened over white and encoded, as PNG_TO_JPG does.
#include <string>

#include "fuzz/fuzz_support.h"
#include "raster/draw.h"
#include "raster/codecs/formats.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string name = "input";
  const std::size_t pick = data[0] % (qim::ImageFormats().size() + 1);
  if (pick < qim::ImageFormats().size()) name += qim::ImageFormats()[pick].extensions[0];
  try {
    const qim::TBitmap image =
        qim::DecodeImageData(name, std::span<const std::uint8_t>(data + 1, size - 1),
                             qim::fuzz::kFuzzLimits);
    qim::TBitmap canvas = qim::NewBlankBitmap(image.Width(), image.Height());
    qim::FillWhite(canvas);
    qim::DrawOver(canvas, 0, 0, image);
    if (canvas.PixelCount() <= 65536) (void)qim::EncodeJpeg(canvas, 100);
  } catch (const qim::RasterError&) {
  }
  return 0;
}

// The whole load-and-convert path: the first byte picks the file name's
// extension (so that every row of the format table can win), whether the
// rows are consumed on a second thread, whether a small image is kept
// whole and whether a large PNG's key colour is searched for first or
// guessed (without the search beside, which would make runs depend on
// timing); the rest is the file. The image goes
// through PNG_TO_JPG's own steps, from the file's bytes to the JPEG bytes it
// would write, and the result must be the one the same job gives on a whole
// bitmap (tests/whole_jobs.h).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "QorImgMan/png_to_jpg.h"
#include "fuzz/fuzz_support.h"
#include "raster/codecs/image_file.h"
#include "tests/whole_jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string name = qim::fuzz::NamePickedBy(data[0]);
  qim::Limits limits = qim::fuzz::kFuzzLimits;
  // A consumer thread whatever the image's size, where the first byte asks.
  limits.tuning.overlap = (data[0] / (qim::ImageFormats().size() + 1)) % 2 != 0;
  limits.tuning.helper_from_pixels = 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const std::optional<qim::TBitmap> image = qim::test::LoadWhole(name, file, qim::fuzz::kFuzzLimits);
  if (image) qim::fuzz::Consume(*image);
  // Encoding costs far more per pixel than decoding; larger images would
  // only slow the search down without reaching new code.
  const auto declared = qim::fuzz::DeclaredSize(name, file);
  if (declared && static_cast<std::uint64_t>(declared->first) *
                          static_cast<std::uint64_t>(declared->second) >
                      qim::fuzz::kMaxEncodedPixels)
    return 0;
  const qim::PngToJpgOutcome whole = qim::test::WholeFlatten(name, file, qim::fuzz::kFuzzLimits);
  // Small images are kept whole unless the first byte asks for streaming.
  const std::uint64_t kept_whole =
      (data[0] / (2 * (qim::ImageFormats().size() + 1))) % 2 ? 0 : qim::kKeptWholePixels;
  const std::size_t choices = 2 * 2 * (qim::ImageFormats().size() + 1);
  limits.tuning.key_colour =
      (data[0] / choices) % 2 ? qim::KeyColourWay::kGuess : qim::KeyColourWay::kSearchFirst;
  const qim::PngToJpgOutcome streamed = qim::FlattenedJpeg(name, file, limits, kept_whole);
  if (streamed.status != whole.status || streamed.jpeg != whole.jpeg) {
    std::fprintf(stderr, "streamed conversion differs: status %d, whole %d\n",
                 qim::StatusValue(streamed.status), qim::StatusValue(whole.status));
    std::abort();
  }
  return 0;
}

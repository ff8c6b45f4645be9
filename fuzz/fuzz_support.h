#pragma once
// Shared by every fuzz target: run one decoder on the input with a small
// pixel limit and read every output pixel, so that uninitialised or
// out-of-bounds pixel memory shows up under the sanitizers. A RasterError is
// a clean refusal; anything else (InternalError included) escapes and aborts.
// The libFuzzer build also decodes twice, over differently filled storage:
// a decoder must write every pixel it does not start from zero, and must not
// let anything else it left uninitialised decide the picture.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "raster/bitmap.h"
#include "raster/codecs/formats.h"
#include "raster/codecs/image_file.h"
#include "raster/pipeline/row_sink.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim::fuzz {

// Checksums are not checked: a mutated input almost never carries a mended
// one, so the fuzzer would never get past them.
inline constexpr Limits kFuzzLimits{1u << 20, Tuning{.checksums = false}};

// The largest result the command targets encode.
inline constexpr std::uint64_t kMaxEncodedPixels = 65536;

// The size an image declares once its decoder is ready to hand out rows,
// found without decoding a row; none when it fails before. The commands'
// targets bound their work by it: a streaming job stretches and encodes the
// rows of an origin that fails only at its end.
inline std::optional<std::pair<std::int32_t, std::int32_t>> DeclaredSize(std::string_view name,
                                                                         Bytes data) {
  struct Stop {};
  class SizeOnly final : public RowSink {
   public:
    void Start(std::int32_t width, std::int32_t height) override {
      size = {width, height};
      throw Stop{};
    }
    RowBatch Buffer() override { return {}; }
    void Commit(std::int32_t) override {}
    std::pair<std::int32_t, std::int32_t> size{0, 0};
  } sink;
  try {
    DecodeImageRows(LoadableFormat(name, data), data, sink, kFuzzLimits);
  } catch (const Stop&) {
    return sink.size;
  } catch (const RasterError&) {
  }
  return std::nullopt;
}

// A file name whose extension is the one of the format table's row `pick`
// picks, or none for one past the last row.
inline std::string NamePickedBy(std::uint8_t pick) {
  std::string name = "input";
  const std::size_t row = pick % (ImageFormats().size() + 1);
  if (row < ImageFormats().size()) name += ImageFormats()[row].extensions[0];
  return name;
}

inline void Consume(const TBitmap& b) {
  std::uint32_t sum = 0;
  for (const TPixel& p : b.Pixels()) sum += p.B ^ p.G ^ p.R ^ p.A;
  volatile std::uint32_t sink = sum;
  (void)sink;
}

template <typename Decode>
std::optional<TBitmap> TryDecode(Decode decode, const std::uint8_t* data, std::size_t size) {
  try {
    TBitmap b = decode(std::span<const std::uint8_t>(data, size), kFuzzLimits);
    Consume(b);
    return b;
  } catch (const RasterError&) {
    return std::nullopt;
  }
}

template <typename Decode>
int RunDecoder(Decode decode, const std::uint8_t* data, std::size_t size) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  g_overwrite_fill = 0x00;
  const std::optional<TBitmap> first = TryDecode(decode, data, size);
  g_overwrite_fill = 0xA5;
  const std::optional<TBitmap> second = TryDecode(decode, data, size);
  const bool same =
      first.has_value() == second.has_value() &&
      (!first || (first->Width() == second->Width() && first->Height() == second->Height() &&
                  std::memcmp(first->Pixels().data(), second->Pixels().data(),
                              first->PixelCount() * sizeof(TPixel)) == 0));
  if (!same) {
    std::fprintf(stderr, "decoding depends on uninitialised memory\n");
    std::abort();
  }
#else
  (void)TryDecode(decode, data, size);
#endif
  return 0;
}

}  // namespace qim::fuzz

#define QIM_DECODER_FUZZ_TARGET(decoder)                                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return qim::fuzz::RunDecoder(decoder, data, size);                                \
  }

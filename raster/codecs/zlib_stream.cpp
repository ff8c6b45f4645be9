#include "raster/codecs/zlib_stream.h"

#include <algorithm>
#include <limits>

#include "raster/raster_error.h"

namespace qim {

bool Crc32Matches(std::span<const std::uint8_t> bytes, std::uint32_t stored) {
  if (!kChecksumsChecked) return true;
  return ::crc32_z(0, bytes.data(), bytes.size()) == stored;
}

ZlibInflater::ZlibInflater(int window_bits) {
  if (::inflateInit2(&z_, window_bits) != Z_OK) throw RasterError(FailureKind::OutOfMemory, "out of memory");
  SkipAdlerUnlessChecked();
}

ZlibInflater::~ZlibInflater() { ::inflateEnd(&z_); }

void ZlibInflater::Restart(std::span<const std::uint8_t> input, int window_bits) {
  if (::inflateReset2(&z_, window_bits) != Z_OK) throw InternalError("zlib: window bits");
  // A reset turns zlib's own check back on.
  SkipAdlerUnlessChecked();
  Feed(input);
}

void ZlibInflater::Feed(std::span<const std::uint8_t> input) {
  z_.next_in = const_cast<Bytef*>(input.data());  // zlib never writes through it
  z_.avail_in = static_cast<uInt>(input.size());
}

ZlibInflater::Step ZlibInflater::Inflate(std::uint8_t* out, std::size_t room,
                                         std::size_t& produced) {
  const auto avail =
      static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
  z_.next_out = out;
  z_.avail_out = avail;
  const int ret = ::inflate(&z_, Z_NO_FLUSH);
  produced = avail - z_.avail_out;
  if (ret == Z_STREAM_END) return Step::kEnd;
  if (ret == Z_MEM_ERROR) throw RasterError(FailureKind::OutOfMemory, "out of memory");
  return ret == Z_OK ? Step::kMore : Step::kBad;
}

void ZlibInflater::SkipAdlerUnlessChecked() {
  if (!kChecksumsChecked) ::inflateValidate(&z_, 0);
}

}  // namespace qim

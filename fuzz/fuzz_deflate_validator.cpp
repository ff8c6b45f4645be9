// The walk that vouches for a zlib stream's deflate data (deflate_validator.h)
// against zlib's inflate: wherever the walk vouches for a stream with some
// number of bytes out, zlib must take the same deflate data, to the end of
// its last block, with exactly that many bytes out. The walk may refuse
// what zlib takes; that only costs time. Both are also asked with a bound
// of one byte less than the stream gives, which the walk must refuse.
//
// Input: byte 0 picks where the stream comes from: bit 0 clear, the input
// from byte 6 on is the stream; set, that is data deflated by zlib first,
// at the level and with the strategy that bits 1 to 7 pick, so that most
// inputs reach the end of a sound stream. Byte 1 picks how the stream is cut
// into pieces (as PNG cuts it into IDAT chunks) in its low bits; its top bit
// puts a stored block of 32 KiB before the stream's first block, so that
// every symbol after it comes where no distance can reach before the start
// and the walk's wide tables take the matches too. Bytes 2 to 5 are two bit
// positions of the stream before that, each flipped unless zero.
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "raster/codecs/deflate_validator.h"

namespace {

constexpr std::size_t kMaxOutput = std::size_t{8} << 20;
constexpr std::array<std::size_t, 8> kPieceSizes = {1, 2, 7, 64, 1000, 8192, 65536, 0};
constexpr std::array<int, 5> kStrategies = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                            Z_FIXED};

std::vector<std::uint8_t> Deflated(std::span<const std::uint8_t> data, std::uint8_t pick) {
  const int level = (pick >> 1) % 10;
  const int strategy = kStrategies[static_cast<std::size_t>(pick >> 4) % kStrategies.size()];
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, MAX_WBITS, 8, strategy) != Z_OK) std::abort();
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Flip(std::vector<std::uint8_t>& stream, std::uint32_t bit) {
  if (bit == 0 || stream.empty()) return;
  bit %= static_cast<std::uint32_t>(stream.size() * 8);
  stream[bit / 8] = static_cast<std::uint8_t>(stream[bit / 8] ^ (1u << (bit % 8)));
}

// The header the walk may vouch for: 0x78, a sound check value, no preset
// dictionary.
bool PlainHeader(std::span<const std::uint8_t> stream) {
  return stream.size() >= 2 && stream[0] == 0x78 && ((stream[0] << 8) | stream[1]) % 31 == 0 &&
         (stream[1] & 0x20) == 0;
}

// zlib's raw inflate of the deflate data after the header: how many bytes
// come out of a stream it takes to the end of its last block; nothing for
// one it refuses, one cut short, or one past kMaxOutput.
std::optional<std::uint64_t> ZlibTakes(std::span<const std::uint8_t> stream) {
  if (!PlainHeader(stream)) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(stream.data() + 2);
  z.avail_in = static_cast<uInt>(stream.size() - 2);
  std::vector<std::uint8_t> buffer(65536);
  int ret = Z_OK;
  while (ret == Z_OK && z.total_out <= kMaxOutput) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
  }
  const std::uint64_t out = z.total_out;
  inflateEnd(&z);
  if (ret != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> Walked(std::span<const std::uint8_t> stream, std::size_t piece,
                                    std::uint64_t most) {
  const std::atomic<bool> stop{false};
  qim::PiecesInMemory pieces(stream, piece);
  return qim::VouchedDeflateSize(pieces, most, stop);
}

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "the walk and zlib differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::span<const std::uint8_t> rest(data + 6, size - 6);
  std::vector<std::uint8_t> stream =
      (data[0] & 1) != 0 ? Deflated(rest, data[0]) : std::vector<std::uint8_t>(rest.begin(), rest.end());
  Flip(stream, static_cast<std::uint32_t>(data[2] | data[3] << 8));
  Flip(stream, static_cast<std::uint32_t>(data[4] | data[5] << 8));
  if ((data[1] & 0x80) != 0 && stream.size() >= 2) {
    // Not the last block, stored, then its length and the length's
    // complement; the bytes are the stream's own, where there are enough.
    std::vector<std::uint8_t> stored = {0x00, 0x00, 0x80, 0xFF, 0x7F};
    stored.resize(stored.size() + 32768);
    for (std::size_t i = 5; i < stored.size(); ++i) stored[i] = stream[i % stream.size()];
    stream.insert(stream.begin() + 2, stored.begin(), stored.end());
  }
  const std::size_t piece = kPieceSizes[data[1] % kPieceSizes.size()];

  const std::optional<std::uint64_t> taken = ZlibTakes(stream);
  const std::optional<std::uint64_t> walked = Walked(stream, piece, kMaxOutput);
  if (walked) {
    if (!taken) Differ("the walk vouches for a stream zlib refuses");
    if (*walked != *taken) Differ("the walk vouches for another size");
    if (*walked > 0 && Walked(stream, piece, *walked - 1))
      Differ("the walk vouches for more bytes than it may give");
  }
  // Which streams zlib takes and the walk does not, the fuzzer keeps apart.
  volatile bool left_to_zlib = taken && !walked;
  (void)left_to_zlib;
  return 0;
}

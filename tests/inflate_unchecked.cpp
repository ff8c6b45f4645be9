// The fast inflate path as the fuzzing builds compile it, with no checksum
// checked: ISA-L still checks the Adler-32, refuses a wrong one at the very
// end, and zlib, inflating the stream again, must take over and end it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "raster/codecs/zlib_stream.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

struct Outcome {
  bool ended = false;
  ByteVec out;
  bool started_on_isal = false;
  bool ended_on_isal = false;
};

Outcome InflateInPieces(const ByteVec& stream, std::size_t piece, std::size_t room) {
  ZlibInflater inflater(MAX_WBITS, InflateSpeed::kFast);
  Outcome result;
  ByteVec buffer(room);
  std::size_t at = 0;
  for (;;) {
    while (!inflater.HasInput()) {
      if (at == stream.size()) return result;
      const std::size_t n = std::min(piece, stream.size() - at);
      inflater.Feed(std::span<const std::uint8_t>(stream).subspan(at, n));
      if (at == 0) result.started_on_isal = inflater.OnIsal();
      at += n;
    }
    std::size_t produced = 0;
    const ZlibInflater::Step step = inflater.Inflate(buffer.data(), buffer.size(), produced);
    result.out.insert(result.out.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(produced));
    if (step != ZlibInflater::Step::kMore) {
      result.ended = step == ZlibInflater::Step::kEnd;
      result.ended_on_isal = inflater.OnIsal();
      return result;
    }
  }
}

TEST(FastInflateUnchecked, ZlibTakesOverAtAWrongAdlerAndEndsTheStream) {
  static_assert(!kChecksumsChecked);
  SetFastInflatePath(InflatePath::kIsal);
  if (FastInflatePath() != InflatePath::kIsal) GTEST_SKIP() << "ISA-L does not run here";
  // 200 KB that deflate shrinks only a little, so that much is handed out
  // before the checksum.
  ByteVec raw(200000);
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    x = x * 1103515245u + 12345u;
    raw[i] = static_cast<std::uint8_t>((x >> 27) + (i % 7));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  ByteVec stream(size);
  ASSERT_EQ(compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  stream.resize(size);
  stream[size - 1] ^= 0xFF;

  const Outcome fast = InflateInPieces(stream, 1000, 4096);
  SetFastInflatePath(InflatePath::kZlib);
  EXPECT_TRUE(fast.started_on_isal);
  EXPECT_FALSE(fast.ended_on_isal);
  EXPECT_TRUE(fast.ended);
  EXPECT_TRUE(fast.out == raw);
}

}  // namespace
}  // namespace qim

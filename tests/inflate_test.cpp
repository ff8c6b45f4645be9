// A stream on ISA-L: ISA-L where it may run, zlib's judgement throughout.
// Every case runs on both inflaters and must come out as zlib alone has it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/raster_error.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

// The standard check value, and zlib's crc32 over random bytes continued
// across every kind of split, short pieces and unaligned starts included.
TEST(Crc32, IsZlibsCrc32ContinuedAcrossPieces) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  std::vector<std::uint8_t> bytes(100003);
  std::uint32_t seed = 7;
  for (std::uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  for (const std::size_t split : {0u, 1u, 3u, 15u, 16u, 17u, 4097u, 65536u, 100003u}) {
    SCOPED_TRACE(split);
    const std::span<const std::uint8_t> all(bytes);
    const std::uint32_t got = Crc32(Crc32(0, all.first(split)), all.subspan(split));
    EXPECT_EQ(got, ::crc32_z(0, bytes.data(), bytes.size()));
  }
  EXPECT_EQ(Crc32(0x12345678u, {}), 0x12345678u);
}
using ByteVec = std::vector<std::uint8_t>;
bool IsalRunsHere() { return LenientRunsOnIsal(); }

enum class Verdict { kEnd, kBad, kInputUsedUp };

struct Outcome {
  Verdict verdict = Verdict::kInputUsedUp;
  ByteVec out;
  bool started_on_isal = false;
  bool ended_on_isal = false;
};

// Drives a stream as the PNG decoder does: `piece` bytes of input at a
// time, each only once the last is used up, and `room` bytes of output per
// call.
Outcome Inflate(Inflater path, const ByteVec& stream, std::size_t piece, std::size_t room,
                bool checksums = true) {
  ZlibInflater inflater(MAX_WBITS, path, checksums);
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
      result.verdict = step == ZlibInflater::Step::kEnd ? Verdict::kEnd : Verdict::kBad;
      result.ended_on_isal = inflater.OnIsal();
      return result;
    }
  }
}

// Bytes without runs: every match deflate finds in them is one we put there.
ByteVec Unrepeating(std::size_t size) {
  ByteVec bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 23);
  }
  return bytes;
}

// zlib's deflate of `raw` with a 32 KiB window, at its best level.
ByteVec Deflate(const ByteVec& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  ByteVec out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The stream with its header replaced by CMF `cmf` and a flag byte with
// `flags` and a sound check value.
ByteVec WithHeader(ByteVec stream, std::uint8_t cmf, std::uint8_t flags = 0) {
  stream[0] = cmf;
  stream[1] = static_cast<std::uint8_t>(flags + (31 - (cmf * 256u + flags) % 31) % 31);
  return stream;
}

// 300 bytes, then their first 50 again: one match 300 bytes back.
ByteVec FarMatchData() {
  ByteVec raw = Unrepeating(300);
  const ByteVec head(raw.begin(), raw.begin() + 50);
  raw.insert(raw.end(), head.begin(), head.end());
  return raw;
}

struct StreamCase {
  const char* name;
  ByteVec stream;
  std::size_t piece;
  std::size_t room;
  Verdict verdict;  // zlib's, worked out by hand from the stream
  bool isal_starts;
};

std::vector<StreamCase> StreamCases() {
  const ByteVec raw = FarMatchData();
  const ByteVec good = Deflate(raw);
  ByteVec bad_adler = good;
  bad_adler[good.size() - 1] ^= 1;
  ByteVec trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  ByteVec bad_check = good;
  bad_check[1] ^= 1;
  // A preset dictionary: its four-byte id follows the header.
  ByteVec dictionary = WithHeader(good, 0x78, 0x20);
  dictionary.insert(dictionary.begin() + 2, {0, 0, 0, 1});
  return {
      {"whole", good, good.size(), 65536, Verdict::kEnd, true},
      // ISA-L reads its input ahead of the output it has room for.
      {"one_byte_room", good, good.size(), 1, Verdict::kEnd, true},
      {"small_pieces_small_room", good, 3, 7, Verdict::kEnd, true},
      {"trailing_bytes", trailing, 5, 64, Verdict::kEnd, true},
      {"bad_adler", bad_adler, 13, 64, Verdict::kBad, true},
      {"truncated_in_checksum", ByteVec(good.begin(), good.end() - 2), 7, 64,
       Verdict::kInputUsedUp, true},
      {"truncated_in_data", ByteVec(good.begin(), good.begin() + 100), 7, 64,
       Verdict::kInputUsedUp, true},
      {"bad_header_check", bad_check, 64, 64, Verdict::kBad, false},
      {"window_past_32k", WithHeader(good, 0x88), 64, 64, Verdict::kBad, false},
      {"not_deflate", WithHeader(good, 0x77), 64, 64, Verdict::kBad, false},
      {"preset_dictionary", dictionary, 64, 64, Verdict::kBad, false},
      // A header declaring a 256-byte window over a match 300 bytes back:
      // zlib as built here keeps the 32 KiB window it was opened with and
      // takes it, but a strict build would not, so zlib has it.
      {"small_window_far_match", WithHeader(good, 0x08), 64, 64, Verdict::kEnd, false},
      {"header_split_over_pieces", good, 1, 64, Verdict::kEnd, false},
  };
}

TEST(FastInflate, IsNotTheDefault) {
  ZlibInflater inflater(MAX_WBITS);
  const ByteVec stream = Deflate(FarMatchData());
  inflater.Feed(stream);
  EXPECT_FALSE(inflater.OnIsal());
}

TEST(FastInflate, EveryStreamComesOutAsZlibHasIt) {
  if (!IsalRunsHere()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  const ByteVec raw = FarMatchData();
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    const Outcome zlib = Inflate(Inflater::kZlib, c.stream, c.piece, c.room);
    const Outcome fast = Inflate(Inflater::kIsal, c.stream, c.piece, c.room);
    EXPECT_EQ(zlib.verdict, c.verdict);
    EXPECT_EQ(fast.verdict, c.verdict);
    EXPECT_EQ(fast.started_on_isal, c.isal_starts && c.piece > 1);
    if (c.verdict == Verdict::kEnd) {
      EXPECT_EQ(zlib.out, raw);
      EXPECT_EQ(fast.out, raw);
    } else {
      const std::size_t n = std::min(zlib.out.size(), fast.out.size());
      EXPECT_TRUE(std::equal(fast.out.begin(), fast.out.begin() + static_cast<std::ptrdiff_t>(n),
                             zlib.out.begin()));
    }
  }
}

// The reason ISA-L stays off unless asked for: a literal/length code whose
// three two-bit codes (A, B, end of block) leave a quarter of the code space
// unused. zlib refuses the block; ISA-L inflates "AB". Should a later ISA-L
// refuse it too, this test says so.
TEST(FastInflate, IsalTakesACodeThatZlibRefusesAsIncomplete) {
  if (!IsalRunsHere()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  const ByteVec incomplete = {0x78, 0x01, 0x05, 0xe0, 0x21, 0x09, 0x00, 0x00, 0x00, 0x80, 0x00,
                              0x6c, 0xd3, 0xff, 0xa3, 0x04, 0x03, 0x00, 0xc6, 0x00, 0x84};
  EXPECT_EQ(Inflate(Inflater::kZlib, incomplete, 64, 64).verdict, Verdict::kBad);
  const Outcome fast = Inflate(Inflater::kIsal, incomplete, 64, 64);
  EXPECT_EQ(fast.verdict, Verdict::kEnd);
  EXPECT_EQ(fast.out, (ByteVec{'A', 'B'}));
}

// A replay on zlib reads its pieces again (ReplayFrom) and must give the
// bytes ISA-L handed out: here the stream is cut short, so its end makes
// zlib take over, and the second reading of its pieces has one byte of
// stored data changed, as a file rewritten in the meantime would.
TEST(FastInflate, AReplayThatGivesOtherBytesFails) {
  if (!IsalRunsHere()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  const ByteVec raw = Unrepeating(3000);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  ByteVec stored(size);
  ASSERT_EQ(compress2(stored.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 0), Z_OK);
  stored.resize(2000);  // cut within the data
  ByteVec changed = stored;
  changed[500] ^= 1;  // a byte of stored data, well before the cut
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "read again alike" : "read again changed");
    const ByteVec& again = same ? stored : changed;
    PiecesInMemory read_again(again, 1000);
    ZlibInflater inflater(MAX_WBITS, Inflater::kIsal);
    inflater.ReplayFrom(read_again);
    ByteVec out(4096);
    std::size_t got = 0;
    for (std::size_t at = 0; at < stored.size(); at += 1000) {
      inflater.Feed(std::span(stored).subspan(at, 1000));
      ASSERT_TRUE(inflater.OnIsal());
      while (inflater.HasInput()) {
        std::size_t produced = 0;
        ASSERT_EQ(inflater.Inflate(out.data() + got, out.size() - got, produced),
                  ZlibInflater::Step::kMore);
        got += produced;
      }
    }
    ASSERT_GT(got, 600u);  // ISA-L handed out the changed byte's place
    if (same) {
      EXPECT_TRUE(inflater.NoMoreInput());
    } else {
      try {
        (void)inflater.NoMoreInput();
        ADD_FAILURE() << "the replay took other bytes";
      } catch (const RasterError& e) {
        EXPECT_EQ(e.kind(), FailureKind::InputOutput);
      }
    }
  }
}

// Without checksums checked ISA-L still checks the Adler-32 and refuses a
// wrong one at the very end; zlib, inflating the stream again, must take
// over and end it.
TEST(FastInflate, ZlibTakesOverAtAWrongAdlerUncheckedAndEndsTheStream) {
  if (!IsalRunsHere()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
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

  EXPECT_EQ(Inflate(Inflater::kIsal, stream, 1000, 4096).verdict, Verdict::kBad);
  const Outcome unchecked = Inflate(Inflater::kIsal, stream, 1000, 4096, false);
  EXPECT_TRUE(unchecked.started_on_isal);
  EXPECT_FALSE(unchecked.ended_on_isal);
  EXPECT_EQ(unchecked.verdict, Verdict::kEnd);
  EXPECT_TRUE(unchecked.out == raw);
}

struct Decoded {
  bool ok = false;
  std::string reason;
  std::vector<TPixel> pixels;
};

// On ISA-L: its rows judged by zlib, whatever the image's size; `split`,
// with the rows inflated on a helper of their own.
Decoded DecodeOn(Inflater path, const ByteVec& file, bool split = false) {
  const Tuning tuning{
      .decoder_helper = true, .split_rows = split, .helper_from_pixels = 0, .inflater = path};
  Decoded d;
  try {
    const TBitmap b = DecodePng(file, Limits(kMaxBitmapPixels, tuning));
    d.ok = true;
    d.pixels.assign(b.Pixels().begin(), b.Pixels().end());
  } catch (const RasterError& e) {
    d.reason = e.reason();
  }
  return d;
}

// Every PngSuite file, the broken x* ones included, decodes to the same
// pixels or fails for the same reason on both paths, its rows on one
// thread or two.
TEST(FastInflate, PngSuiteDecodesAlikeOnBothPaths) {
  if (!IsalRunsHere()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  int files = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(test::SharedTestData() / "pngsuite")) {
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const ByteVec file = test::ReadFile(entry.path());
    const Decoded zlib = DecodeOn(Inflater::kZlib, file);
    for (const bool split : {false, true}) {
      SCOPED_TRACE(split ? "rows split" : "rows on one thread");
      const Decoded fast = DecodeOn(Inflater::kIsal, file, split);
      EXPECT_EQ(fast.ok, zlib.ok);
      EXPECT_EQ(fast.reason, zlib.reason);
      EXPECT_TRUE(fast.pixels == zlib.pixels);
    }
    ++files;
    refused += zlib.ok ? 0 : 1;
  }
  EXPECT_GT(files, 150);
  EXPECT_GT(refused, 5);
}

}  // namespace
}  // namespace qim

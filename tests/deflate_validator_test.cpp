// The walk that vouches for a zlib stream's deflate data: it must never
// vouch for a stream zlib refuses, nor for another size than zlib gives, and
// it should vouch for the streams encoders write.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raster/codecs/deflate_validator.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;
using test::LowBitFirstWriter;

// The stream's pieces, each in a buffer of its own followed by bytes that
// are no part of the stream: a walk that reads past a piece's end meets
// them (and the sanitizers' poisoned memory beyond).
class PiecesApart final : public DeflatePieces {
 public:
  PiecesApart(const ByteVec& stream, std::size_t size) {
    if (size == 0) size = std::max<std::size_t>(stream.size(), 1);
    for (std::size_t at = 0; at < stream.size(); at += size) {
      const std::size_t n = std::min(size, stream.size() - at);
      ByteVec piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      piece.resize(n + kJunk, 0xA5);
      pieces_.push_back(std::move(piece));
    }
  }
  std::span<const std::uint8_t> Next() override {
    if (next_ == pieces_.size()) return {};
    const ByteVec& piece = pieces_[next_++];
    return {piece.data(), piece.size() - kJunk};
  }
  void Rewind() override { next_ = 0; }

 private:
  static constexpr std::size_t kJunk = 16;
  std::vector<ByteVec> pieces_;
  std::size_t next_ = 0;
};

// `piece` bytes at a time; 0 for the whole stream at once.
std::optional<std::uint64_t> Walk(const ByteVec& stream, std::size_t piece = 0,
                                  std::uint64_t most = std::uint64_t{1} << 40,
                                  bool stopped = false) {
  const std::atomic<bool> stop{stopped};
  PiecesApart pieces(stream, piece);
  return VouchedDeflateSize(pieces, most, stop);
}

// zlib's word on the deflate data after the two header bytes: how many
// bytes come out where it takes them to the end of the last block.
std::optional<std::uint64_t> ZlibTakes(const ByteVec& stream) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(stream.data() + 2);
  z.avail_in = static_cast<uInt>(stream.size() - 2);
  ByteVec buffer(1 << 16);
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
  }
  const std::uint64_t out = z.total_out;
  inflateEnd(&z);
  if (ret != Z_STREAM_END) return std::nullopt;
  return out;
}

ByteVec Deflated(const ByteVec& raw, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, MAX_WBITS, 8, strategy), Z_OK);
  ByteVec out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text with repeats near and far, and bytes without any.
ByteVec SampleData() {
  ByteVec raw;
  const std::string line = "the walk never writes a byte of what it decodes; ";
  for (int i = 0; i < 400; ++i) raw.insert(raw.end(), line.begin(), line.begin() + i % 50);
  std::uint32_t x = 1;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    raw.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  raw.insert(raw.end(), raw.begin(), raw.begin() + 5000);
  return raw;
}

TEST(DeflateCheck, VouchesForWhatZlibWritesAtEveryLevelAndStrategy) {
  const ByteVec raw = SampleData();
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const int level : {0, 1, 6, 9}) {
    for (const int strategy : strategies) {
      SCOPED_TRACE(::testing::Message() << "level " << level << ", strategy " << strategy);
      const ByteVec stream = Deflated(raw, level, strategy);
      for (const std::size_t piece : {0u, 1u, 7u, 9u, 16u, 8192u})
        EXPECT_EQ(Walk(stream, piece), raw.size());
      // A bound one byte short, a stream cut in half, a walk told to stop.
      EXPECT_EQ(Walk(stream, 0, raw.size() - 1), std::nullopt);
      EXPECT_EQ(Walk(ByteVec(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2))),
                std::nullopt);
      EXPECT_EQ(Walk(stream, 0, raw.size(), true), std::nullopt);
    }
  }
}

// zlib's deflate of `raw` with a flush every `every` bytes: a block of its
// own for each piece, long and short ones in turn where `every` varies.
ByteVec DeflatedInBlocks(const ByteVec& raw, const std::vector<std::size_t>& every) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  // A flush writes at most a few bytes of its own besides the data.
  ByteVec out(raw.size() * 16 + 65536);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0, i = 0; at < raw.size(); ++i) {
    const std::size_t n = std::min(every[i % every.size()], raw.size() - at);
    z.next_in = const_cast<Bytef*>(raw.data() + at);
    z.avail_in = static_cast<uInt>(n);
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    at += n;
  }
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs of literals are built part-way through a long block, or at the start
// of a block after a long one; short blocks between them walk without.
TEST(DeflateCheck, VouchesForStreamsOfLongAndShortBlocks) {
  const ByteVec raw = SampleData();
  for (const auto& every : std::vector<std::vector<std::size_t>>{
           {1}, {100}, {2047}, {5000}, {3000, 1, 7}, {40000, 2, 2, 2500}}) {
    SCOPED_TRACE(::testing::Message() << "first block " << every[0] << " bytes");
    const ByteVec stream = DeflatedInBlocks(raw, every);
    EXPECT_EQ(ZlibTakes(stream), raw.size());
    EXPECT_EQ(Walk(stream), raw.size());
    EXPECT_EQ(Walk(stream, 0, raw.size() - 1), std::nullopt);
  }
}

// The deflate data alone, its check value cut off, and then cut short by
// each of the last few bytes: its last symbols lie within the last eight
// bytes of the data, where no word can be loaded whole.
TEST(DeflateCheck, StreamsEndingWithinTheirLastBytes) {
  const ByteVec raw = SampleData();
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED}) {
    const ByteVec whole = Deflated(raw, 6, strategy);
    const std::size_t data_end = whole.size() - 4;
    for (std::size_t cut = 0; cut <= 12; ++cut) {
      SCOPED_TRACE(::testing::Message() << "strategy " << strategy << ", " << cut << " bytes cut");
      const ByteVec stream(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(data_end - cut));
      const std::optional<std::uint64_t> zlib = ZlibTakes(stream);
      EXPECT_EQ(zlib, cut == 0 ? std::optional<std::uint64_t>(raw.size()) : std::nullopt);
      for (const std::size_t piece : {0u, 1u, 9u, 4096u}) EXPECT_EQ(Walk(stream, piece), zlib);
    }
  }
}

ByteVec ZlibHeaderThen(std::uint8_t flags, const ByteVec& deflate) {
  ByteVec stream(2 + deflate.size());
  stream[0] = 0x78;
  stream[1] = flags;
  std::copy(deflate.begin(), deflate.end(), stream.begin() + 2);
  return stream;
}

// One fixed-code block. Literals 0..143 are 8 bits from 0x30, lengths
// 257..279 7 bits from 0, 280..287 8 bits from 0xC0; distances 5 bits.
struct FixedBlock {
  LowBitFirstWriter w;
  FixedBlock() {
    w.Put(1, 1);  // the last block
    w.Put(1, 2);  // fixed codes
  }
  FixedBlock& Literal(std::uint8_t c) {
    w.PutCode(0x30u + c, 8);
    return *this;
  }
  FixedBlock& Symbol(std::uint32_t length_symbol) {
    if (length_symbol < 280) w.PutCode(length_symbol - 256, 7);
    else w.PutCode(0xC0u + length_symbol - 280, 8);
    return *this;
  }
  FixedBlock& Distance(std::uint32_t code) {
    w.PutCode(code, 5);
    return *this;
  }
  FixedBlock& Extra(std::uint32_t value, int bits) {
    w.Put(value, bits);
    return *this;
  }
  ByteVec End() {
    Symbol(256);
    return ZlibHeaderThen(0x01, w.Bytes());
  }
};

// One last dynamic block with the given code lengths (literal/length ones
// from symbol 0 on, then distance ones), each sent as a code length symbol
// of its own through a complete code length code (4 bits for 13 symbols, 5
// for the last 6), and then `symbols`: literal/length symbols, or a
// distance symbol after a length one, each coded canonically, or bits
// that are no code of the block's.
struct Symbol {
  bool distance;
  std::uint32_t value;
  int raw_bits = 0;  // where not 0: `value` sent as that many bits instead
};
ByteVec DynamicBlock(const std::vector<std::uint8_t>& lit, const std::vector<std::uint8_t>& dist,
                     const std::vector<Symbol>& symbols) {
  const auto canonical = [](const std::vector<std::uint8_t>& lengths) {
    std::vector<std::uint32_t> codes(lengths.size());
    std::uint32_t next = 0;
    for (std::uint8_t len = 1; len <= 15; ++len, next <<= 1)
      for (std::size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i] == len) codes[i] = next++;
    return codes;
  };
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                              11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<std::uint8_t> cl(19);
  for (std::size_t i = 0; i < 19; ++i) cl[kOrder[i]] = i < 13 ? 4 : 5;
  const std::vector<std::uint32_t> cl_codes = canonical(cl);
  LowBitFirstWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(static_cast<std::uint32_t>(lit.size() - 257), 5);
  w.Put(static_cast<std::uint32_t>(dist.size() - 1), 5);
  w.Put(19 - 4, 4);
  for (const std::uint8_t symbol : kOrder) w.Put(cl[symbol], 3);
  for (const auto* lengths : {&lit, &dist})
    for (const std::uint8_t len : *lengths) w.PutCode(cl_codes[len], cl[len]);
  const std::vector<std::uint32_t> lit_codes = canonical(lit), dist_codes = canonical(dist);
  for (const Symbol& s : symbols) {
    if (s.raw_bits != 0) w.PutCode(s.value, s.raw_bits);
    else if (s.distance) w.PutCode(dist_codes[s.value], dist[s.value]);
    else w.PutCode(lit_codes[s.value], lit[s.value]);
  }
  return ZlibHeaderThen(0x01, w.Bytes());
}

// Literal/length lengths: 'A', 'B' and the end of block of the given lengths,
// and 257 (a match of 3) where it is given one.
std::vector<std::uint8_t> LiteralLengths(std::uint8_t a, std::uint8_t b, std::uint8_t end,
                                         std::uint8_t match = 0) {
  std::vector<std::uint8_t> lengths(258);
  lengths['A'] = a;
  lengths['B'] = b;
  lengths[256] = end;
  lengths[257] = match;
  return lengths;
}

constexpr Symbol kA{false, 'A'}, kEnd{false, 256}, kMatch3{false, 257}, kDistance2{true, 1};
// The code left unused by a lone one-bit code, and five bits where there is
// no distance code at all.
constexpr Symbol kUnusedHalf{false, 1, 1}, kFiveBits{false, 0, 5};

// A block giving "AB" whose literal/length code (A, B and end of block, two
// bits each) leaves a quarter of its code space unused: zlib refuses it.
const ByteVec kIncompleteCode = {0x78, 0x01, 0x05, 0xe0, 0x21, 0x09, 0x00, 0x00, 0x00, 0x80, 0x00,
                                 0x6c, 0xd3, 0xff, 0xa3, 0x04, 0x03, 0x00, 0xc6, 0x00, 0x84};

ByteVec StoredBlock(std::uint16_t length, std::uint16_t complement) {
  ByteVec deflate(5 + std::size_t{length}, 'x');
  deflate[0] = 0x01;
  deflate[1] = static_cast<std::uint8_t>(length);
  deflate[2] = static_cast<std::uint8_t>(length >> 8);
  deflate[3] = static_cast<std::uint8_t>(complement);
  deflate[4] = static_cast<std::uint8_t>(complement >> 8);
  return ZlibHeaderThen(0x01, deflate);
}

ByteVec WithHeader(ByteVec stream, std::uint8_t cmf, std::uint8_t flg) {
  stream[0] = cmf;
  stream[1] = flg;
  return stream;
}

struct Case {
  const char* name;
  ByteVec stream;
  std::optional<std::uint64_t> zlib;    // worked out by hand
  std::optional<std::uint64_t> walked;  // the same, or nothing where it is left to zlib
};

std::vector<Case> Cases() {
  const ByteVec sound = FixedBlock().Literal('a').Symbol(257).Distance(0).End();
  LowBitFirstWriter type3;
  type3.Put(7, 3);
  return {
      {"a literal and a match one byte back", sound, 4, 4},
      {"a match before the first byte", FixedBlock().Symbol(257).Distance(0).End(), std::nullopt,
       std::nullopt},
      {"length code 286", FixedBlock().Literal('a').Symbol(286).End(), std::nullopt, std::nullopt},
      {"distance code 30", FixedBlock().Literal('a').Symbol(257).Distance(30).End(), std::nullopt,
       std::nullopt},
      {"block type 3", ZlibHeaderThen(0x01, type3.Bytes()), std::nullopt, std::nullopt},
      {"stored block", StoredBlock(5, 0xFFFA), 5, 5},
      {"stored block with a bad complement", StoredBlock(5, 0xFFFB), std::nullopt, std::nullopt},
      {"code leaving a quarter unused", kIncompleteCode, std::nullopt, std::nullopt},
      {"no distance codes, literals only",
       DynamicBlock(LiteralLengths(1, 2, 2), std::vector<std::uint8_t>(1), {kA, kA, kEnd}), 2, 2},
      {"no distance codes, 30 of them",
       DynamicBlock(LiteralLengths(1, 2, 2), std::vector<std::uint8_t>(30), {kA, kEnd}), 1, 1},
      {"no distance codes and a match",
       DynamicBlock(LiteralLengths(2, 2, 2, 2), {0}, {kA, kA, kMatch3, kFiveBits, kEnd}),
       std::nullopt, std::nullopt},
      {"lone one-bit distance code",
       DynamicBlock(LiteralLengths(2, 2, 2, 2), {0, 1}, {kA, kA, kMatch3, kDistance2, kEnd}), 5, 5},
      {"lone one-bit distance code, its unused half met",
       DynamicBlock(LiteralLengths(2, 2, 2, 2), {0, 1}, {kA, kA, kMatch3, kUnusedHalf, kEnd}),
       std::nullopt, std::nullopt},
      {"lone one-bit literal/length code, its unused half met",
       DynamicBlock(LiteralLengths(0, 0, 1), {1, 1}, {kUnusedHalf, kEnd}), std::nullopt,
       std::nullopt},
      {"lone one-bit literal/length code, the end of block",
       DynamicBlock(LiteralLengths(0, 0, 1), {1, 1}, {kEnd}), 0, 0},
      {"one code of two bits", DynamicBlock(LiteralLengths(0, 0, 2), {1, 1}, {kEnd}),
       std::nullopt, std::nullopt},
      {"lone one-bit code and another of two", DynamicBlock(LiteralLengths(1, 0, 2), {1, 1}, {kA, kEnd}),
       std::nullopt, std::nullopt},
      {"over-subscribed literal/length code", DynamicBlock(LiteralLengths(1, 1, 1), {1, 1}, {kA, kEnd}),
       std::nullopt, std::nullopt},
      {"distance code leaving half unused",
       DynamicBlock(LiteralLengths(2, 2, 2, 2), {2, 2}, {kA, kEnd}), std::nullopt, std::nullopt},
      // Headers: the deflate data is sound in each, zlib's raw inflate
      // below takes it, but only 0x78 with a sound check and no preset
      // dictionary is ever vouched for.
      {"bad header check", WithHeader(sound, 0x78, 0x02), 4, std::nullopt},
      {"256-byte window", WithHeader(sound, 0x08, 0x1D), 4, std::nullopt},
      {"preset dictionary", WithHeader(sound, 0x78, 0xBB), 4, std::nullopt},
  };
}

TEST(DeflateCheck, HandWrittenStreams) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZlibTakes(c.stream), c.zlib);
    EXPECT_EQ(Walk(c.stream), c.walked);
    EXPECT_EQ(Walk(c.stream, 1), c.walked);
  }
}

// A fixed-code block opening with `n` literals: where the symbols after
// them come, the walk has long built its wide tables and, from 32768 bytes
// on, no distance can reach before the stream's start.
FixedBlock AfterLiterals(std::size_t n) {
  FixedBlock block;
  for (std::size_t i = 0; i < n; ++i) block.Literal('a');
  return block;
}

// 64 literals more and the end of the block: the symbols before them are
// not among the last bytes of the stream, which the walk decodes apart.
constexpr std::uint64_t kTail = 64;
ByteVec ThenTail(FixedBlock block) {
  for (std::uint64_t i = 0; i < kTail; ++i) block.Literal('a');
  return block.End();
}

// A dynamic block of `n` literals, then `middle`, then kTail literals and
// the end of the block (A, B, the end of block and a match of 3 of two bits
// each; a lone one-bit distance code).
ByteVec LongDynamicBlock(std::size_t n, const std::vector<Symbol>& middle,
                         std::vector<std::uint8_t> distances = {0, 1}) {
  std::vector<Symbol> symbols(n, kA);
  symbols.insert(symbols.end(), middle.begin(), middle.end());
  symbols.insert(symbols.end(), kTail, kA);
  symbols.push_back(kEnd);
  return DynamicBlock(LiteralLengths(2, 2, 2, 2), distances, symbols);
}

// The same checks where the symbol in question comes after a long run of
// literals, as an image's symbols do, and `lead` bytes further on: the
// walk may reach it from a walk begun further back or from one begun
// ahead of it, whose first steps may fall within codes.
TEST(DeflateCheck, SymbolsAfterALongRun) {
  constexpr std::uint64_t kWindow = 32768;
  for (const std::uint64_t lead : {0u, 700u, 1500u, 3000u}) {
    const std::uint64_t at = kWindow + lead;
    const std::size_t dynamic = 33000 + 4 * lead;
    const std::vector<Case> cases = {
        {"a match reaching one byte before the start",
         ThenTail(AfterLiterals(kWindow - 1).Symbol(257).Distance(29).Extra(8191, 13)), std::nullopt,
         std::nullopt},
        {"a match reaching the start exactly",
         ThenTail(AfterLiterals(at).Symbol(257).Distance(29).Extra(8191, 13)), at + 3 + kTail,
         at + 3 + kTail},
        {"a length of 258", ThenTail(AfterLiterals(at).Symbol(285).Distance(0)), at + 258 + kTail,
         at + 258 + kTail},
        {"a length of 258 from code 284 and its extra bits",
         ThenTail(AfterLiterals(at).Symbol(284).Extra(31, 5).Distance(0)), at + 258 + kTail,
         at + 258 + kTail},
        {"a length of 257 from code 284",
         ThenTail(AfterLiterals(at).Symbol(284).Extra(30, 5).Distance(0)), at + 257 + kTail,
         at + 257 + kTail},
        {"length code 286", ThenTail(AfterLiterals(at).Symbol(286)), std::nullopt, std::nullopt},
        {"distance code 31", ThenTail(AfterLiterals(at).Symbol(257).Distance(31)), std::nullopt,
         std::nullopt},
        {"lone one-bit distance code", LongDynamicBlock(dynamic, {kMatch3, kDistance2}),
         dynamic + 3 + kTail, dynamic + 3 + kTail},
        {"lone one-bit distance code, its unused half met",
         LongDynamicBlock(dynamic, {kMatch3, kUnusedHalf}), std::nullopt, std::nullopt},
        {"no distance codes and a match", LongDynamicBlock(dynamic, {kMatch3, kFiveBits}, {0}),
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << lead << " bytes on");
      EXPECT_EQ(ZlibTakes(c.stream), c.zlib);
      for (const std::size_t piece : {0u, 1u, 9u, 2048u, 4096u})
        EXPECT_EQ(Walk(c.stream, piece), c.walked);
    }
  }
}

ByteVec IdatStream(const ByteVec& png) {
  ByteVec stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (at + 12 + length > png.size()) break;
    if (std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    png.begin() + static_cast<std::ptrdiff_t>(at + 8)) == "IDAT")
      stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 12 + length;
  }
  return stream;
}

// Real encoders' streams, the broken x* files' included.
TEST(DeflateCheck, PngSuiteStreamsAreVouchedForOnlyAsZlibTakesThem) {
  int streams = 0, vouched = 0;
  for (const auto& entry : fs::directory_iterator(test::SharedTestData() / "pngsuite")) {
    if (entry.path().extension() != ".png") continue;
    const ByteVec stream = IdatStream(test::ReadFile(entry.path()));
    if (stream.size() < 2) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::optional<std::uint64_t> walked = Walk(stream, 100);
    if (walked) {
      EXPECT_EQ(ZlibTakes(stream), walked);
    }
    ++streams;
    vouched += walked ? 1 : 0;
  }
  EXPECT_GT(streams, 150);
  EXPECT_GT(vouched, 140);
}

}  // namespace
}  // namespace qim

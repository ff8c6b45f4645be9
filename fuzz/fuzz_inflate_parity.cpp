// ISA-L's inflate against zlib's alone, on one zlib stream: the first byte
// picks how the stream is cut into pieces (as PNG cuts it into IDAT chunks),
// how much output each call may write, and whether the stream's Adler-32 is
// mended first so that mutated streams can still be accepted; the rest is the
// stream. Both must accept the same streams with the same bytes out, and
// refuse the same streams, having handed out the same bytes until then; the
// fast path at least as many as zlib, whatever ISA-L holds back of a stream
// cut short.
//
// The checksums are checked, as the product checks them.
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "raster/codecs/zlib_stream.h"
#include "raster/raster_error.h"

namespace {

using qim::ZlibInflater;

constexpr std::size_t kMaxOutput = std::size_t{8} << 20;
constexpr std::array<std::size_t, 8> kRooms = {1, 3, 61, 1024, 4093, 16384, 65536, 262144};
constexpr std::array<std::size_t, 8> kPieceSizes = {1, 2, 5, 13, 100, 1000, 8192, 65536};

enum class Verdict { kAccepted, kRefused, kTooLong };

struct Outcome {
  Verdict verdict = Verdict::kRefused;
  std::vector<std::uint8_t> out;
};

struct Options {
  std::size_t room;
  std::size_t piece;  // 0: the whole stream in one piece
  bool mend_adler;
};

Options OptionsFrom(std::uint8_t b) {
  return {kRooms[b & 7], (b & 8) != 0 ? kPieceSizes[(b >> 5) & 7] : 0, (b & 16) != 0};
}

std::vector<std::span<const std::uint8_t>> Cut(std::span<const std::uint8_t> stream,
                                               std::size_t piece) {
  std::vector<std::span<const std::uint8_t>> pieces;
  if (piece == 0) piece = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    pieces.push_back(stream.subspan(at, std::min(piece, stream.size() - at)));
  return pieces;
}

// Drives the inflater as the PNG decoder does: more input only once the last
// piece is used up, no inflate call without input but the one NoMoreInput
// asks for once the pieces have run out.
Outcome Run(qim::Inflater path, const std::vector<std::span<const std::uint8_t>>& pieces,
            std::size_t room) {
  ZlibInflater inflater(MAX_WBITS, path);
  Outcome result;
  std::vector<std::uint8_t> buffer(room);
  std::size_t next = 0;
  for (;;) {
    while (!inflater.HasInput() && next < pieces.size()) inflater.Feed(pieces[next++]);
    if (!inflater.HasInput() && !inflater.NoMoreInput()) return result;
    std::size_t produced = 0;
    const ZlibInflater::Step step = inflater.Inflate(buffer.data(), buffer.size(), produced);
    result.out.insert(result.out.end(), buffer.begin(), buffer.begin() + static_cast<long>(produced));
    if (step == ZlibInflater::Step::kBad) return result;
    if (step == ZlibInflater::Step::kEnd) {
      result.verdict = Verdict::kAccepted;
      return result;
    }
    if (result.out.size() >= kMaxOutput) {
      result.out.resize(kMaxOutput);
      result.verdict = Verdict::kTooLong;
      return result;
    }
  }
}

// zlib's own account of a stream: its message, and where its checksum sits
// when that is all that is wrong with it.
struct ZlibAccount {
  std::string_view message;
  std::size_t checksum_end = 0;
  std::uint32_t adler = 0;
};

ZlibAccount AskZlib(std::span<const std::uint8_t> stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<std::uint8_t> buffer(65536);
  uLong adler = adler32(0, nullptr, 0);
  std::size_t total = 0;
  int ret = Z_OK;
  while (ret == Z_OK && total < kMaxOutput) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    ret = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = buffer.size() - z.avail_out;
    adler = adler32(adler, buffer.data(), static_cast<uInt>(got));
    total += got;
  }
  ZlibAccount account;
  account.message = z.msg != nullptr ? z.msg : "";
  if (ret == Z_DATA_ERROR && account.message == "incorrect data check") {
    account.checksum_end = stream.size() - z.avail_in;
    account.adler = static_cast<std::uint32_t>(adler);
  }
  inflateEnd(&z);
  return account;
}

void MendAdler(std::vector<std::uint8_t>& stream) {
  const ZlibAccount account = AskZlib(stream);
  if (account.checksum_end < 4) return;
  std::uint8_t* check = stream.data() + account.checksum_end - 4;
  for (int i = 0; i < 4; ++i) check[i] = static_cast<std::uint8_t>(account.adler >> (24 - 8 * i));
}

// Codes that leave part of their code space unused: zlib refuses them, ISA-L
// takes them, and only a walk over every block sees them from outside ISA-L.
// This is why ISA-L is not the default path.
bool IsIncompleteCodeRefusal(std::span<const std::uint8_t> stream) {
  const std::string_view message = AskZlib(stream).message;
  return message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
         message == "invalid distances set";
}

bool SamePrefix(const Outcome& a, const Outcome& b) {
  const std::size_t n = std::min(a.out.size(), b.out.size());
  return n == 0 || std::memcmp(a.out.data(), b.out.data(), n) == 0;
}

// zlib and ISA-L are not built for coverage here; branching on what zlib
// said and how much came out lets the fuzzer keep inputs that reach new
// places inside them.
void MarkWhatZlibSaw(std::string_view message, std::size_t output_size) {
  static constexpr std::array<std::string_view, 19> kMessages = {
      "", "incorrect header check", "unknown compression method", "invalid window size",
      "invalid block type", "invalid stored block lengths", "too many length or distance symbols",
      "invalid code lengths set", "invalid bit length repeat",
      "invalid code -- missing end-of-block", "invalid literal/lengths set",
      "invalid distances set", "invalid literal/length code", "invalid distance code",
      "invalid distance too far back", "incorrect data check", "need dictionary",
      "incorrect length check", "unknown header flags set"};
  volatile std::size_t sink = 0;
  for (std::size_t i = 0; i < kMessages.size(); ++i)
    if (message == kMessages[i]) sink = i;
  for (std::size_t bits = 0; bits < 24; ++bits)
    if ((output_size >> bits) == 1) sink = bits;
  (void)sink;
}

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "ISA-L and zlib differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Options options = OptionsFrom(data[0]);
  std::vector<std::uint8_t> stream(data + 1, data + size);
  if (options.mend_adler) MendAdler(stream);
  const auto pieces = Cut(stream, options.piece);

  const Outcome zlib = Run(qim::Inflater::kZlib, pieces, options.room);
  const Outcome fast = Run(qim::Inflater::kIsal, pieces, options.room);
  MarkWhatZlibSaw(AskZlib(stream).message, zlib.out.size());

  if (zlib.verdict == Verdict::kRefused && fast.verdict == Verdict::kAccepted &&
      IsIncompleteCodeRefusal(stream))
    return 0;
  if (zlib.verdict != fast.verdict) Differ("one accepts what the other refuses");
  if (zlib.verdict != Verdict::kRefused && zlib.out.size() != fast.out.size())
    Differ("output length");
  if (fast.out.size() < zlib.out.size()) Differ("the fast path stops short of zlib");
  if (!SamePrefix(zlib, fast)) Differ("output bytes");
  return 0;
}

#pragma once
// zlib for the formats built on it (PNG, LazPaint): one owned inflate
// stream, on zlib or on ISA-L under zlib's judgement, as its owner says.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "raster/tuning.h"

namespace qim {

// Whether `stored` is the CRC-32 of `bytes`.
[[nodiscard]] bool Crc32Matches(std::span<const std::uint8_t> bytes, std::uint32_t stored);

// The CRC-32 of PNG and zlib's crc32, continued from `crc` (0 to begin):
// ISA-L's, about three times as fast, where it is built in.
[[nodiscard]] std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// ISA-L's inflate is about 2.4 times as fast as zlib's on a large photo PNG,
// but it is more lenient: it takes Huffman codes that do not fill their
// code space, which zlib refuses, and only a walk over every block
// (deflate_validator.h) sees such a code from outside it. A stream on ISA-L
// is therefore for a pass whose bytes are used only if zlib accepts the
// same stream too (PNG_TO_JPG's search for the key colour, before the image
// is decoded for good; the rows of a large PNG while its data is judged on
// another thread). ISA-L gives the same bytes as zlib for every stream zlib
// accepts.
[[nodiscard]] bool IsalBuiltIn();
// Whether a stream asked to run on ISA-L does here: it is built in and the
// processor runs its vector code.
[[nodiscard]] bool LenientRunsOnIsal();

// A stream's pieces in order, from its first; each valid until the next
// call.
class DeflatePieces {
 public:
  virtual ~DeflatePieces() = default;
  // The next piece, never empty; empty once every piece has been handed
  // out.
  [[nodiscard]] virtual std::span<const std::uint8_t> Next() = 0;
  // From the first piece again: the same pieces, unless where they are read
  // from has changed since.
  virtual void Rewind() = 0;
};

// Bytes in memory in pieces of `size` (the last one shorter); 0 for all of
// them in one piece.
class PiecesInMemory final : public DeflatePieces {
 public:
  PiecesInMemory(std::span<const std::uint8_t> bytes, std::size_t size)
      : bytes_(bytes), size_(size == 0 ? bytes.size() : size) {}
  [[nodiscard]] std::span<const std::uint8_t> Next() override {
    const std::size_t n = std::min(size_, bytes_.size() - at_);
    const std::span<const std::uint8_t> piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }
  void Rewind() override { at_ = 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// An inflate stream fed by the caller. `window_bits` as inflateInit2 takes
// them: MAX_WBITS for a zlib stream, -MAX_WBITS for raw deflate. Without
// `checksums` zlib's Adler-32 is not checked: a mutated input almost never
// carries a mended checksum, so a fuzzer that checked it would never get
// past it.
//
// A zlib stream asked to run on ISA-L does where it can (LenientRunsOnIsal),
// under zlib's judgement: a stream
// whose header zlib may read differently (a window under 32 KiB, whose
// distances a strict zlib checks against it; a preset dictionary; a bad
// header; a header cut over two pieces) goes to zlib from the start, and
// whenever ISA-L refuses a stream, or its input ends before the stream does
// (NoMoreInput), or its owner asks for it (GoOverToZlib), zlib inflates it again from its
// first byte, checks that it gives what ISA-L has handed out already (a
// CRC-32 of both) and goes on in its place. A stream on ISA-L therefore
// keeps every piece it was fed: they must stay valid until the stream is
// done.
class ZlibInflater {
 public:
  explicit ZlibInflater(int window_bits, Inflater inflater = Inflater::kZlib,
                        bool checksums = true);
  ~ZlibInflater();
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  // For a stream on ISA-L whose pieces do not stay valid (read into a buffer
  // that is used again): a replay on zlib takes them from `again`, rewound,
  // instead of keeping them, and where it gives other bytes than ISA-L did, the
  // input has changed under the stream, which fails (InputOutput). Set
  // before the first piece is fed.
  void ReplayFrom(DeflatePieces& again) { again_ = &again; }
  // Has zlib inflate the stream from now on, from its first byte, as it
  // does where ISA-L refuses it: false where zlib refuses what ISA-L has
  // handed out already, and then the next Inflate says kBad. Only while on
  // ISA-L.
  [[nodiscard]] bool GoOverToZlib();

  // Begins a new stream over `input`, forgetting the old one.
  void Restart(std::span<const std::uint8_t> input, int window_bits);
  // More input for the current stream, once the last is used up.
  void Feed(std::span<const std::uint8_t> input);
  bool HasInput() const;
  // Says that no more input will come, once the last is used up: whether
  // the stream has input again. ISA-L holds back the last symbols of a
  // stream cut short, which zlib hands out, so there zlib inflates the
  // stream again from its first byte and goes on in ISA-L's place.
  bool NoMoreInput();

  enum class Step { kMore, kEnd, kBad };
  // One inflate call into out[0..room); `produced` says how much it wrote.
  // kBad is any fault of the data, a stream that stops short of its end
  // (zlib's Z_BUF_ERROR) included; running out of memory throws.
  Step Inflate(std::uint8_t* out, std::size_t room, std::size_t& produced);

  // Whether ISA-L inflates the stream at this moment; whether zlib does,
  // once the stream's first piece has settled it.
  [[nodiscard]] bool OnIsal() const { return mode_ == Mode::kIsal; }
  [[nodiscard]] bool OnZlib() const { return mode_ == Mode::kZlib; }

 private:
  struct Isal;
  enum class Mode { kZlib, kUndecided, kIsal };

  void SkipAdlerUnlessChecked();
  void BeginStream(int window_bits);
  void Decide(std::span<const std::uint8_t> first);
  Step InflateWithZlib(std::uint8_t* out, std::size_t room, std::size_t& produced);
  Step InflateWithIsal(std::uint8_t* out, std::size_t room, std::size_t& produced);
  bool ReplayOnZlib();
  [[noreturn]] void ReplayDiffers() const;
  void FeedZlib(std::span<const std::uint8_t> input);

  z_stream z_{};
  Inflater inflater_;
  bool checksums_;
  Mode mode_ = Mode::kZlib;
  std::unique_ptr<Isal> isal_;
  // Every piece of the current stream on ISA-L, and what it has handed out.
  std::vector<std::span<const std::uint8_t>> fed_;
  std::uint64_t handed_out_ = 0;
  std::uint32_t handed_out_crc_ = 0;  // Crc32 of what ISA-L handed out
  std::size_t replay_next_ = 0;  // the first piece zlib has not been given
  // With ReplayFrom, the pieces are counted instead of kept; `again_` must
  // outlive the stream.
  DeflatePieces* again_ = nullptr;
  std::size_t fed_count_ = 0;
  std::size_t PiecesFed() const { return again_ ? fed_count_ : fed_.size(); }
  std::span<const std::uint8_t> NextReplayedPiece();
  bool isal_wants_input_ = false;
  bool call_without_input_ = false;  // NoMoreInput allowed one
};

// Inflated bytes not yet handed out, taken a row at a time. Inflating in
// pieces of kSize into this buffer, rather than once per row, keeps narrow
// images fast; a long row is inflated in place instead, since for it the
// copy costs more than the inflate calls it saves.
class InflatedPieces {
 public:
  static constexpr std::size_t kSize = std::size_t{64} << 10;

  InflatedPieces() : piece_(kSize) {}

  bool Empty() const { return begin_ == end_; }
  // The whole buffer, for checks that run once every row is handed out.
  std::span<std::uint8_t> Scratch() { return piece_; }

  // Fills out[0..size). `inflate(out, room)` writes at least one byte and at
  // most `room`, or throws.
  template <typename Inflate>
  void ReadRow(std::uint8_t* out, std::size_t size, Inflate inflate) {
    while (size > 0) {
      if (Empty()) {
        if (size >= kInPlaceSize) {
          const std::size_t got = inflate(out, std::min(size, kMaxStep));
          out += got;
          size -= got;
          continue;
        }
        begin_ = 0;
        end_ = inflate(piece_.data(), piece_.size());
      }
      const std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, piece_.data() + begin_, n);
      begin_ += n;
      out += n;
      size -= n;
    }
  }

 private:
  static constexpr std::size_t kInPlaceSize = std::size_t{16} << 10;
  static constexpr std::size_t kMaxStep = std::size_t{1} << 30;

  std::vector<std::uint8_t> piece_;  // [begin_, end_) is not yet handed out
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qim

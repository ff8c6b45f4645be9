#include "raster/codecs/zlib_stream.h"

#include <algorithm>
#include <limits>
#include <utility>

#ifdef QORIMGMAN_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include "raster/raster_error.h"

namespace qim {

bool Crc32Matches(std::span<const std::uint8_t> bytes, std::uint32_t stored) {
  return Crc32(0, bytes) == stored;
}

std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#ifdef QORIMGMAN_HAVE_ISAL
  return ::crc32_gzip_refl(crc, bytes.data(), bytes.size());
#else
  // zlib answers a null buffer with the CRC's initial value, whatever crc
  // was, and an empty span's data may be null.
  if (bytes.empty()) return crc;
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

// ---- which inflater ------------------------------------------------------

namespace {

// ISA-L picks its code for the processor itself; without AVX2 on x86 it
// runs its portable C, which is no faster than zlib.
bool IsalRunsFastHere() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return true;
#endif
}

#ifdef QORIMGMAN_HAVE_ISAL
// The two header bytes of a stream ISA-L may inflate: deflate with a 32 KiB
// window, a sound check value and no preset dictionary. Every other header
// is zlib's to judge; a smaller window in particular, since zlib built with
// its strict checks refuses a distance past it, where ISA-L never does.
bool IsalMayInflate(std::span<const std::uint8_t> first) {
  if (first.size() < 2) return false;
  const unsigned cmf = first[0];
  const unsigned flg = first[1];
  return cmf == 0x78 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}
#endif

}  // namespace

bool IsalBuiltIn() {
#ifdef QORIMGMAN_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

bool LenientRunsOnIsal() { return IsalBuiltIn() && IsalRunsFastHere(); }

// ---- the stream ----------------------------------------------------------

#ifdef QORIMGMAN_HAVE_ISAL
struct ZlibInflater::Isal {
  inflate_state state{};
};
#else
struct ZlibInflater::Isal {};
#endif

ZlibInflater::ZlibInflater(int window_bits, Inflater inflater, bool checksums)
    : inflater_(inflater), checksums_(checksums) {
  if (::inflateInit2(&z_, window_bits) != Z_OK) throw RasterError(FailureKind::OutOfMemory, "out of memory");
  SkipAdlerUnlessChecked();
  BeginStream(window_bits);
}

ZlibInflater::~ZlibInflater() { ::inflateEnd(&z_); }

void ZlibInflater::Restart(std::span<const std::uint8_t> input, int window_bits) {
  if (::inflateReset2(&z_, window_bits) != Z_OK) throw InternalError("zlib: window bits");
  // A reset turns zlib's own check back on.
  SkipAdlerUnlessChecked();
  BeginStream(window_bits);
  Feed(input);
}

void ZlibInflater::BeginStream(int window_bits) {
  fed_.clear();
  fed_count_ = 0;
  handed_out_ = 0;
  handed_out_crc_ = 0;
  replay_next_ = 0;
  call_without_input_ = false;
  const bool fast = inflater_ == Inflater::kIsal && LenientRunsOnIsal() && window_bits == MAX_WBITS;
  mode_ = fast ? Mode::kUndecided : Mode::kZlib;
}

void ZlibInflater::Feed(std::span<const std::uint8_t> input) {
  if (mode_ == Mode::kUndecided && !input.empty()) Decide(input);
  if (mode_ == Mode::kZlib) {
    FeedZlib(input);
    return;
  }
#ifdef QORIMGMAN_HAVE_ISAL
  if (mode_ == Mode::kIsal) {
    if (!input.empty()) {
      if (again_) {
        ++fed_count_;
      } else {
        fed_.push_back(input);
      }
    }
    isal_->state.next_in = const_cast<std::uint8_t*>(input.data());  // read only
    isal_->state.avail_in = static_cast<std::uint32_t>(input.size());
    isal_wants_input_ = false;
  }
#endif
}

void ZlibInflater::Decide(std::span<const std::uint8_t> first) {
  mode_ = Mode::kZlib;
#ifdef QORIMGMAN_HAVE_ISAL
  if (!IsalMayInflate(first)) return;
  if (!isal_) isal_ = std::make_unique<Isal>();
  ::isal_inflate_init(&isal_->state);
  isal_->state.crc_flag = ISAL_ZLIB;
  mode_ = Mode::kIsal;
#else
  (void)first;
#endif
}

bool ZlibInflater::HasInput() const {
#ifdef QORIMGMAN_HAVE_ISAL
  // ISA-L reads ahead of what it hands out: with its input used up it may
  // still hold output, until a call leaves room unused.
  if (mode_ == Mode::kIsal) return isal_->state.avail_in != 0 || !isal_wants_input_;
#endif
  return z_.avail_in != 0 || replay_next_ < PiecesFed();
}

bool ZlibInflater::NoMoreInput() {
  if (mode_ != Mode::kIsal) return false;
  // One more call lets zlib hand out what it decodes past ISA-L; a replay
  // that zlib refuses on the way leaves it refusing that call.
  ReplayOnZlib();
  call_without_input_ = true;
  return true;
}

ZlibInflater::Step ZlibInflater::Inflate(std::uint8_t* out, std::size_t room,
                                         std::size_t& produced) {
  if (mode_ == Mode::kIsal) return InflateWithIsal(out, room, produced);
  return InflateWithZlib(out, room, produced);
}

ZlibInflater::Step ZlibInflater::InflateWithZlib(std::uint8_t* out, std::size_t room,
                                                 std::size_t& produced) {
  // After a change from ISA-L, zlib takes the pieces it has not seen yet.
  if (z_.avail_in == 0 && replay_next_ < PiecesFed()) FeedZlib(NextReplayedPiece());
  const auto avail =
      static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
  z_.next_out = out;
  z_.avail_out = avail;
  const int ret = ::inflate(&z_, Z_NO_FLUSH);
  produced = avail - z_.avail_out;
  if (ret == Z_STREAM_END) return Step::kEnd;
  if (ret == Z_MEM_ERROR) throw RasterError(FailureKind::OutOfMemory, "out of memory");
  // On the call NoMoreInput allows, zlib may find that it owed nothing.
  if (ret == Z_BUF_ERROR && std::exchange(call_without_input_, false)) return Step::kMore;
  call_without_input_ = false;
  return ret == Z_OK ? Step::kMore : Step::kBad;
}

void ZlibInflater::FeedZlib(std::span<const std::uint8_t> input) {
  z_.next_in = const_cast<Bytef*>(input.data());  // zlib never writes through it
  z_.avail_in = static_cast<uInt>(input.size());
}

ZlibInflater::Step ZlibInflater::InflateWithIsal(std::uint8_t* out, std::size_t room,
                                                 std::size_t& produced) {
#ifdef QORIMGMAN_HAVE_ISAL
  inflate_state& s = isal_->state;
  const auto avail = static_cast<std::uint32_t>(
      std::min<std::size_t>(room, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t in_before = s.avail_in;
  s.next_out = out;
  s.avail_out = avail;
  const int ret = ::isal_inflate(&s);
  produced = avail - s.avail_out;
  const bool stuck = in_before != 0 && produced == 0 && s.avail_in == in_before;
  if (ret == ISAL_DECOMP_OK && !stuck) {
    handed_out_ += produced;
    handed_out_crc_ = Crc32(handed_out_crc_, std::span(out, produced));
    if (s.block_state == ISAL_BLOCK_FINISH) return Step::kEnd;
    isal_wants_input_ = s.avail_in == 0 && produced < avail;
    return Step::kMore;
  }
  // ISA-L refuses, or asks for something zlib may see otherwise: zlib
  // decides, from the stream's first byte on.
  if (!ReplayOnZlib()) {
    produced = 0;
    return Step::kBad;
  }
  return InflateWithZlib(out, room, produced);
#else
  (void)out;
  (void)room;
  produced = 0;
  throw InternalError("inflate: no ISA-L in this build");
#endif
}

bool ZlibInflater::GoOverToZlib() {
  if (mode_ != Mode::kIsal) throw InternalError("inflate: not on ISA-L");
  return ReplayOnZlib();
}

bool ZlibInflater::ReplayOnZlib() {
  mode_ = Mode::kZlib;
  if (::inflateReset2(&z_, MAX_WBITS) != Z_OK) throw InternalError("zlib: window bits");
  SkipAdlerUnlessChecked();
  z_.avail_in = 0;
  replay_next_ = 0;
  if (again_ != nullptr) again_->Rewind();
  // What ISA-L handed out is inflated again and compared; zlib reaches it
  // with the same bytes, or refuses before.
  std::vector<std::uint8_t> scratch(
      static_cast<std::size_t>(std::min<std::uint64_t>(handed_out_, InflatedPieces::kSize)));
  std::uint64_t left = handed_out_;
  std::uint32_t crc = 0;
  while (left > 0) {
    // With its input used up zlib may still owe output it had no room for.
    if (z_.avail_in == 0 && replay_next_ < PiecesFed()) FeedZlib(NextReplayedPiece());
    z_.next_out = scratch.data();
    z_.avail_out = static_cast<uInt>(std::min<std::uint64_t>(left, scratch.size()));
    const uInt asked = z_.avail_out;
    const int ret = ::inflate(&z_, Z_NO_FLUSH);
    left -= asked - z_.avail_out;
    crc = Crc32(crc, std::span(scratch).first(asked - z_.avail_out));
    if (ret == Z_MEM_ERROR) throw RasterError(FailureKind::OutOfMemory, "out of memory");
    if ((ret == Z_STREAM_END && left > 0) || ret == Z_BUF_ERROR) ReplayDiffers();
    if (ret != Z_OK && ret != Z_STREAM_END) return false;
  }
  if (crc != handed_out_crc_) ReplayDiffers();
  return true;
}

// Pieces read again from where they came from may have changed since;
// pieces kept in memory cannot have, and then ISA-L and zlib disagree.
void ZlibInflater::ReplayDiffers() const {
  if (again_) throw RasterError(FailureKind::InputOutput, "inflate: input changed");
  throw InternalError("inflate: zlib and ISA-L differ");
}

std::span<const std::uint8_t> ZlibInflater::NextReplayedPiece() {
  const std::size_t i = replay_next_++;
  if (!again_) return fed_[i];
  const std::span<const std::uint8_t> piece = again_->Next();
  // The same pieces come again, or the input has changed under us.
  if (piece.empty()) throw RasterError(FailureKind::InputOutput, "inflate: input changed");
  return piece;
}

void ZlibInflater::SkipAdlerUnlessChecked() {
  if (!checksums_) ::inflateValidate(&z_, 0);
}

}  // namespace qim

// LazPaint (.lzp): only the flat (merged) image is read; the thumbnail and
// the layer structure are never looked at. Little-endian, fields i32.
//
//   header  0 "LazPaint", 8 zero, 12 header size (>= 48), 16 width, 20 height,
//           24 layer count, 28 flat image offset, 32 zero, 36 compression
//           (low byte 1 = ZStream, 2 = RLE; 0x100 = PNG thumbnail after the
//           header), 40 reserved, 44 layer structure offset
//   flat    width, height, caption length N, N caption bytes, then
//     ZStream  rectangle left, top, right, bottom (exclusive), line order
//              (0 top down, 1 bottom up), chunk count, chunks of u32 size +
//              raw deflate; together they inflate to the rectangle's BGRA rows
//     RLE      plane flags (01 G=R, 02 B=R, 04 B=G, 08 no alpha, 10 palette),
//              then streams of u32 size + packed bytes: alpha over the whole
//              canvas, then per visible pixel red, green, blue (or palettes
//              and an index stream)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::uint8_t kMagic[8] = {0x4C, 0x61, 0x7A, 0x50, 0x61, 0x69, 0x6E, 0x74};
constexpr std::size_t kMinHeaderSize = 48;

enum Compression : std::uint8_t { kZStream = 1, kRle = 2 };

struct Header {
  std::int32_t width = 0, height = 0;
  std::uint64_t flat_offset = 0;
  std::uint8_t compression = 0;
};

Header ReadHeader(ByteReader& r) {
  if (r.remaining() < kMinHeaderSize)
    throw RasterError(FailureKind::Truncated, "truncated");
  if (std::memcmp(r.take(8).data(), kMagic, 8) != 0)
    throw RasterError(FailureKind::Corrupt, "lazpaint: bad header");
  Header h;
  const std::int32_t zero1 = r.i32le();
  const std::int32_t header_size = r.i32le();
  h.width = r.i32le();
  h.height = r.i32le();
  r.skip(4);  // layer count
  const std::int32_t flat_offset = r.i32le();
  r.skip(4);  // second zero: only the content test looks at it
  const std::uint32_t compression = r.u32le();
  const std::uint64_t file_size = r.size();
  if (zero1 != 0 || header_size < std::int32_t{kMinHeaderSize})
    throw RasterError(FailureKind::Corrupt, "lazpaint: bad header");
  if (std::uint64_t(header_size) > file_size)
    throw RasterError(FailureKind::Truncated, "truncated");
  if (h.width < 1 || h.height < 1) throw RasterError(FailureKind::Corrupt, "lazpaint: bad size");
  if (flat_offset < header_size) throw RasterError(FailureKind::Corrupt, "lazpaint: bad offset");
  if (std::uint64_t(flat_offset) >= file_size)
    throw RasterError(FailureKind::Truncated, "truncated");
  h.compression = static_cast<std::uint8_t>(compression & 0xFF);
  if (h.compression != kZStream && h.compression != kRle)
    throw RasterError(FailureKind::Unsupported, "lazpaint: unsupported compression");
  h.flat_offset = std::uint64_t(flat_offset);
  return h;
}

// The flat image repeats the canvas size and carries a caption we skip.
void ReadFlatImageStart(ByteReader& r, const Header& h) {
  const std::int32_t width = r.i32le();
  const std::int32_t height = r.i32le();
  if (width != h.width || height != h.height)
    throw RasterError(FailureKind::Corrupt, "lazpaint: size mismatch");
  const std::int32_t caption_length = r.i32le();
  if (caption_length < 0) throw RasterError(FailureKind::Corrupt, "lazpaint: bad caption");
  r.skip(std::uint64_t(caption_length));
}

// No code expands more than "80 v": two bytes for up to 65535 values.
constexpr std::uint64_t kMaxRleRatio = 32768;

// The most canvas pixels a byte of the flat image's data (the ZStream
// chunks, or the RLE stream that covers every pixel) may pay for: eight
// times the RLE codes' ceiling. Deflated BGRA rows stay far inside, 257
// pixels a byte for a solid 4096 x 4096 canvas at zlib's level 9, which
// leaves room for a small content rectangle on a large transparent canvas.
// The caption, the thumbnail and the layers pay for nothing.
constexpr std::uint64_t kLazPaintPixelsPerDataByte = 8 * kMaxRleRatio;

void RequirePaidFor(const Header& h, std::uint64_t data_bytes) {
  RequirePaidForByData(std::uint64_t(h.width) * std::uint64_t(h.height), data_bytes,
                       kLazPaintPixelsPerDataByte);
}

TBitmap AllocateCanvas(const Header& h, const Limits& limits) {
  CheckedPixelCount(std::uint64_t(h.width), std::uint64_t(h.height), limits);
  return NewBlankBitmap(h.width, h.height);
}

// ---------------------------------------------------------------- ZStream

// Deflate never expands more than 1032 to 1 (a 258-byte match in 2 bits).
constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct ContentRect {
  std::int32_t left, top, right, bottom;
  bool bottom_up;
  std::uint64_t width() const { return std::uint64_t(right - left); }
  std::uint64_t height() const { return std::uint64_t(bottom - top); }
};

ContentRect ReadContentRect(ByteReader& r, const Header& h) {
  ContentRect c{};
  c.left = r.i32le();
  c.top = r.i32le();
  c.right = r.i32le();
  c.bottom = r.i32le();
  if (c.left < 0 || c.left > c.right || c.right > h.width || c.top < 0 || c.top > c.bottom ||
      c.bottom > h.height)
    throw RasterError(FailureKind::Corrupt, "lazpaint: bad rectangle");
  const std::int32_t line_order = r.i32le();
  if (line_order != 0 && line_order != 1)
    throw RasterError(FailureKind::Corrupt, "lazpaint: bad line order");
  c.bottom_up = line_order == 1;
  return c;
}

Bytes NextChunk(ByteReader& r) { return r.take(r.u32le()); }

std::vector<std::uint8_t> NewPiece() { return std::vector<std::uint8_t>(InflatedPieces::kSize); }

bool LooksLikeZlibHeader(Bytes chunk) {
  return chunk.size() >= 2 && (chunk[0] & 0x0F) == Z_DEFLATED && (chunk[0] >> 4) <= 7 &&
         (chunk[0] * 256 + chunk[1]) % 31 == 0;
}

// Whether the chunk is a complete raw deflate stream of at most `room`
// bytes, found by inflating it into scratch space.
bool IsRawStreamWithin(Bytes chunk, std::uint64_t room) {
  ZlibInflater inflater(-MAX_WBITS);
  inflater.Feed(chunk);
  std::vector<std::uint8_t> scratch = NewPiece();
  std::uint64_t total = 0;
  for (;;) {
    std::size_t produced = 0;
    const ZlibInflater::Step step = inflater.Inflate(scratch.data(), scratch.size(), produced);
    total += produced;
    if (total > room || step == ZlibInflater::Step::kBad) return false;
    if (step == ZlibInflater::Step::kEnd) return true;
  }
}

// A chunk is raw deflate; one that is not a valid raw stream fitting the
// rest of the rectangle may be a zlib stream instead, when its first two
// bytes say so. A zlib header read as raw deflate always starts a stored
// block whose length check fails at once, so the trial costs nothing for
// the files writers make.
int WindowBitsFor(Bytes chunk, std::uint64_t room) {
  if (LooksLikeZlibHeader(chunk) && !IsRawStreamWithin(chunk, room)) return MAX_WBITS;
  return -MAX_WBITS;
}

// The chunks' outputs concatenated, handed out a row at a time through
// InflatedPieces.
class ContentStream {
 public:
  // Without `checksums` a zlib chunk's Adler-32 is not checked.
  ContentStream(ByteReader& chunks, std::int32_t chunk_count, std::uint64_t total, bool checksums)
      : chunks_(chunks),
        chunks_left_(chunk_count),
        total_(total),
        inflater_(-MAX_WBITS, Inflater::kZlib, checksums) {}

  // Fills out[0..size) with the next content bytes, or fails when the
  // chunks hold too little.
  void ReadRow(std::uint8_t* out, std::size_t size) {
    pieces_.ReadRow(out, size,
                    [this](std::uint8_t* to, std::size_t room) { return InflateSome(to, room); });
  }

  // After the last row every remaining chunk must still be a valid stream,
  // and none may add a byte.
  void ExpectEnd() {
    if (!pieces_.Empty()) throw RasterError(FailureKind::Corrupt, "lazpaint: bad deflate data");
    for (;;) {
      if (!in_chunk_ && !StartNextChunk()) return;
      const std::span<std::uint8_t> scratch = pieces_.Scratch();
      if (InflateStep(scratch.data(), scratch.size()) != 0)
        throw RasterError(FailureKind::Corrupt, "lazpaint: bad deflate data");
    }
  }

 private:
  // Inflates at least one byte and at most `room` into `out`.
  std::size_t InflateSome(std::uint8_t* out, std::size_t room) {
    for (;;) {
      if (!in_chunk_ && !StartNextChunk())
        throw RasterError(FailureKind::Corrupt, "lazpaint: not enough data");
      const std::size_t got = InflateStep(out, room);
      if (got != 0) return got;
    }
  }

  std::size_t InflateStep(std::uint8_t* out, std::size_t room) {
    std::size_t produced = 0;
    const ZlibInflater::Step step = inflater_.Inflate(out, room, produced);
    if (step == ZlibInflater::Step::kBad)
      throw RasterError(FailureKind::Corrupt, "lazpaint: bad deflate data");
    if (step == ZlibInflater::Step::kEnd) in_chunk_ = false;
    produced_ += produced;
    return produced;
  }

  // Empty chunks hold no stream at all and are passed over.
  bool StartNextChunk() {
    while (chunks_left_ > 0) {
      --chunks_left_;
      const Bytes chunk = NextChunk(chunks_);
      if (chunk.empty()) continue;
      const std::uint64_t room = produced_ < total_ ? total_ - produced_ : 0;
      inflater_.Restart(chunk, WindowBitsFor(chunk, room));
      in_chunk_ = true;
      return true;
    }
    return false;
  }

  ByteReader& chunks_;
  std::int32_t chunks_left_;
  const std::uint64_t total_;
  std::uint64_t produced_ = 0;  // by every chunk so far
  ZlibInflater inflater_;
  bool in_chunk_ = false;
  InflatedPieces pieces_;
};

TBitmap DecodeZStream(ByteReader& r, const Header& h, const Limits& limits) {
  const ContentRect rect = ReadContentRect(r, h);
  const std::int32_t chunk_count = r.i32le();
  if (chunk_count < 0) throw RasterError(FailureKind::Corrupt, "lazpaint: bad chunk count");

  const std::size_t chunks_start = r.position();
  std::uint64_t compressed = 0;
  for (std::int32_t i = 0; i < chunk_count; ++i) compressed += NextChunk(r).size();
  RequirePaidFor(h, compressed);
  const std::uint64_t content_bytes = CheckedMul(CheckedMul(rect.width(), rect.height()), 4);
  if (content_bytes > CheckedMul(compressed, kMaxDeflateRatio))
    throw RasterError(FailureKind::Truncated, "lazpaint: not enough data");

  TBitmap canvas = AllocateCanvas(h, limits);
  r.seek(chunks_start);
  ContentStream content(r, chunk_count, content_bytes, limits.tuning.checksums);
  const auto row_bytes = static_cast<std::size_t>(rect.width() * 4);
  for (std::int32_t k = 0; k < std::int32_t(rect.height()); ++k) {
    const std::int32_t y = rect.bottom_up ? rect.bottom - 1 - k : rect.top + k;
    content.ReadRow(reinterpret_cast<std::uint8_t*>(canvas.Row(y) + rect.left), row_bytes);
  }
  content.ExpectEnd();
  return canvas;
}

// -------------------------------------------------------------------- RLE

enum PlaneFlags : std::uint8_t {
  kGreenIsRed = 0x01,
  kBlueIsRed = 0x02,
  kBlueIsGreen = 0x04,
  kNoAlpha = 0x08,
  kPalette = 0x10,
};

// One packed stream: unpacks into out[0..out.size()) and returns how many
// values it produced, failing as soon as it would produce more.
class RleUnpacker {
 public:
  RleUnpacker(Bytes packed, std::span<std::uint8_t> out) : in_(packed), out_(out) {}

  std::size_t Run() {
    while (!in_.at_end()) {
      const std::uint8_t code = in_.u8();
      if (code == 0xE0) break;
      Step(code);
    }
    return n_;
  }

 private:
  void Step(std::uint8_t code) {
    if (code == 0x00) {
      const std::uint32_t hi = in_.u8();
      big_ = hi * 256 + in_.u8();
      Repeat(in_.u8(), big_);
    } else if (code <= 0x3F) {
      Repeat(in_.u8(), code);
    } else if (code == 0x40) {
      medium_ = std::uint32_t{in_.u8()} + 64;
      Repeat(in_.u8(), medium_);
    } else if (code <= 0x5F) {
      for (int g = 0; g < code - 0x40; ++g) Quad();
    } else if (code <= 0x6F) {
      Repeat(0x00, code - 0x5F);
    } else if (code <= 0x7F) {
      Repeat(0xFF, code - 0x6F);
    } else if (code == 0x80) {
      Repeat(in_.u8(), big_);
    } else if (code == 0x81) {
      Copy(std::uint32_t{in_.u8()} + 64);
    } else if (code <= 0xBF) {
      Copy(code - 0x80);
    } else if (code == 0xC0) {
      Repeat(in_.u8(), medium_);
    } else if (code <= 0xC2 || code == 0xE1) {
      throw RasterError(FailureKind::Corrupt, "lazpaint: reserved rle code");
    } else if (code <= 0xDF) {
      last_ = in_.u8();
      Put(last_);
      Deltas(code - 0xC0 - 1);
    } else if (code <= 0xFE) {
      Deltas(code - 0xE0);
    }  // FF does nothing
  }

  void Put(std::uint8_t v) {
    if (n_ == out_.size()) throw RasterError(FailureKind::Corrupt, "lazpaint: rle stream overrun");
    out_[n_++] = v;
  }
  void Repeat(std::uint8_t v, std::uint32_t count) {
    if (count > out_.size() - n_)
      throw RasterError(FailureKind::Corrupt, "lazpaint: rle stream overrun");
    std::memset(out_.data() + n_, v, count);
    n_ += count;
  }
  void Copy(std::uint32_t count) {
    if (count > out_.size() - n_)
      throw RasterError(FailureKind::Corrupt, "lazpaint: rle stream overrun");
    const Bytes src = in_.take(count);
    std::memcpy(out_.data() + n_, src.data(), count);
    n_ += count;
  }
  // p, v1..v4: vk repeated ((p >> 2(k-1)) & 3) + 1 times.
  void Quad() {
    const std::uint8_t p = in_.u8();
    for (int k = 0; k < 4; ++k) Repeat(in_.u8(), ((p >> (2 * k)) & 3) + 1);
  }
  // Each nibble d steps the last value by d - 8, high nibble first.
  void Deltas(int count) {
    std::uint8_t byte = 0;
    for (int i = 0; i < count; ++i) {
      if (i % 2 == 0) byte = in_.u8();
      const int d = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
      last_ = static_cast<std::uint8_t>(last_ + d - 8);
      Put(last_);
    }
  }

  ByteReader in_;
  std::span<std::uint8_t> out_;
  std::size_t n_ = 0;
  std::uint32_t big_ = 0, medium_ = 0;
  std::uint8_t last_ = 0x80;
};

Bytes NextStream(ByteReader& r) { return r.take(r.u32le()); }

// A stream that must unpack to exactly out.size() values.
void UnpackExactly(Bytes packed, std::span<std::uint8_t> out) {
  if (RleUnpacker(packed, out).Run() != out.size())
    throw RasterError(FailureKind::Corrupt, "lazpaint: rle stream short");
}

using Palette = std::array<std::uint8_t, 256>;

Palette UnpackPalette(ByteReader& r) {
  Palette p{};  // a short palette is padded with zeros
  RleUnpacker(NextStream(r), p).Run();
  return p;
}

std::vector<std::uint8_t> NewPlaneBuffer(std::uint64_t n) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(n));
}

// Which colour streams are present; a missing green copies red, a missing
// blue copies green only when it is not also marked as a copy of red.
struct ChannelSources {
  bool has_green, has_blue, blue_copies_green;
};

ChannelSources SourcesFor(std::uint8_t flags) {
  return {!(flags & kGreenIsRed), !(flags & (kBlueIsRed | kBlueIsGreen)),
          (flags & kBlueIsGreen) && !(flags & kBlueIsRed)};
}

void SetAlpha(TBitmap& canvas, std::span<const std::uint8_t> alpha) {
  std::size_t i = 0;
  for (TPixel& p : canvas.Pixels()) p.A = alpha[i++];
}

std::uint64_t CountVisible(const TBitmap& canvas) {
  std::uint64_t n = 0;
  for (const TPixel& p : canvas.Pixels()) n += p.A != 0;
  return n;
}

// Writes values[i] into one channel of the i-th visible pixel.
void ScatterToVisible(TBitmap& canvas, std::uint8_t TPixel::*channel,
                      std::span<const std::uint8_t> values) {
  std::size_t i = 0;
  for (TPixel& p : canvas.Pixels())
    if (p.A != 0) p.*channel = values[i++];
}

void CopyChannel(TBitmap& canvas, std::uint8_t TPixel::*to, std::uint8_t TPixel::*from) {
  for (TPixel& p : canvas.Pixels()) p.*to = p.*from;
}

void DecodeDirectColours(ByteReader& r, TBitmap& canvas, std::uint8_t flags,
                         std::span<std::uint8_t> buffer) {
  const ChannelSources s = SourcesFor(flags);
  UnpackExactly(NextStream(r), buffer);
  ScatterToVisible(canvas, &TPixel::R, buffer);
  if (s.has_green) {
    UnpackExactly(NextStream(r), buffer);
    ScatterToVisible(canvas, &TPixel::G, buffer);
  } else {
    CopyChannel(canvas, &TPixel::G, &TPixel::R);
  }
  if (s.has_blue) {
    UnpackExactly(NextStream(r), buffer);
    ScatterToVisible(canvas, &TPixel::B, buffer);
  } else {
    CopyChannel(canvas, &TPixel::B, s.blue_copies_green ? &TPixel::G : &TPixel::R);
  }
}

void DecodePaletteColours(ByteReader& r, TBitmap& canvas, std::uint8_t flags,
                          std::span<std::uint8_t> indices) {
  const ChannelSources s = SourcesFor(flags);
  const Palette red = UnpackPalette(r);
  const Palette green = s.has_green ? UnpackPalette(r) : red;
  const Palette blue = s.has_blue ? UnpackPalette(r) : (s.blue_copies_green ? green : red);
  UnpackExactly(NextStream(r), indices);
  std::size_t i = 0;
  for (TPixel& p : canvas.Pixels()) {
    if (p.A == 0) continue;
    const std::uint8_t k = indices[i++];
    p = TPixel{blue[k], green[k], red[k], p.A};
  }
}

TBitmap DecodeRle(ByteReader& r, const Header& h, const Limits& limits) {
  const std::uint8_t flags = r.u8();
  const std::uint64_t pixels =
      CheckedPixelCount(std::uint64_t(h.width), std::uint64_t(h.height), limits);
  // The first stream covers every pixel (alpha, or red when all are opaque).
  ByteReader first(r.rest());
  const std::uint64_t first_size = first.u32le();
  RequirePaidFor(h, std::min(first_size, std::uint64_t{first.remaining()}));
  if (pixels > CheckedMul(first_size, kMaxRleRatio))
    throw RasterError(FailureKind::Truncated, "lazpaint: not enough data");

  TBitmap canvas = AllocateCanvas(h, limits);
  std::vector<std::uint8_t> buffer = NewPlaneBuffer(pixels);
  if (flags & kNoAlpha) {
    for (TPixel& p : canvas.Pixels()) p.A = 255;
  } else {
    UnpackExactly(NextStream(r), buffer);
    SetAlpha(canvas, buffer);
  }
  const std::uint64_t visible = CountVisible(canvas);
  if (visible == 0) return canvas;  // fully transparent: no colour streams
  const std::span<std::uint8_t> per_visible(buffer.data(), static_cast<std::size_t>(visible));
  if (flags & kPalette)
    DecodePaletteColours(r, canvas, flags, per_visible);
  else
    DecodeDirectColours(r, canvas, flags, per_visible);
  return canvas;
}

}  // namespace

TBitmap DecodeLazPaint(Bytes data, const Limits& limits) {
  ByteReader r(data);
  const Header h = ReadHeader(r);
  r.seek(h.flat_offset);  // past the thumbnail, if any
  ReadFlatImageStart(r, h);
  return h.compression == kZStream ? DecodeZStream(r, h, limits) : DecodeRle(r, h, limits);
}

int ScoreLazPaint(Bytes d) {
  if (!StartsWith(d, {0x4C, 0x61, 0x7A, 0x50, 0x61, 0x69, 0x6E, 0x74})) return 0;
  if (d.size() < 8 + 40) return 0;
  auto v = [&](int i) { return U32leAt(d, 8 + 4 * static_cast<std::size_t>(i)); };
  const std::uint64_t size = d.size();
  return (v(0) == 0 && v(6) == 0 && v(1) <= size && v(5) <= size && v(9) <= size) ? 2 : 0;
}

}  // namespace qim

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
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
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
  if (r.remaining() < kMinHeaderSize || std::memcmp(r.take(8).data(), kMagic, 8) != 0)
    throw RasterError("lazpaint: bad header");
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
  if (zero1 != 0 || header_size < std::int32_t{kMinHeaderSize} ||
      std::uint64_t(header_size) > file_size)
    throw RasterError("lazpaint: bad header");
  if (h.width < 1 || h.height < 1) throw RasterError("lazpaint: bad size");
  if (flat_offset < header_size || std::uint64_t(flat_offset) >= file_size)
    throw RasterError("lazpaint: bad offset");
  h.compression = static_cast<std::uint8_t>(compression & 0xFF);
  if (h.compression != kZStream && h.compression != kRle)
    throw RasterError("lazpaint: unsupported compression");
  h.flat_offset = std::uint64_t(flat_offset);
  return h;
}

// The flat image repeats the canvas size and carries a caption we skip.
void ReadFlatImageStart(ByteReader& r, const Header& h) {
  const std::int32_t width = r.i32le();
  const std::int32_t height = r.i32le();
  if (width != h.width || height != h.height) throw RasterError("lazpaint: size mismatch");
  const std::int32_t caption_length = r.i32le();
  if (caption_length < 0) throw RasterError("lazpaint: bad caption");
  r.skip(std::uint64_t(caption_length));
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
    throw RasterError("lazpaint: bad rectangle");
  const std::int32_t line_order = r.i32le();
  if (line_order != 0 && line_order != 1) throw RasterError("lazpaint: bad line order");
  c.bottom_up = line_order == 1;
  return c;
}

class Inflater {
 public:
  explicit Inflater(int window_bits) {
    if (inflateInit2(&z_, window_bits) != Z_OK) throw RasterError("out of memory");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
};

// The content rows as they land in the canvas: byte offset o of the
// concatenated chunk output belongs to row o / row_bytes of the rectangle.
class ContentSink {
 public:
  ContentSink(TBitmap& canvas, const ContentRect& rect)
      : canvas_(canvas),
        rect_(rect),
        row_bytes_(rect.width() * 4),
        total_(row_bytes_ * rect.height()) {}

  std::uint64_t total() const { return total_; }
  std::uint64_t written() const { return written_; }
  bool full() const { return written_ == total_; }
  void rewind(std::uint64_t to) { written_ = to; }

  // Where the next bytes go and how many fit before the row ends.
  std::uint8_t* next_out() {
    const std::uint64_t k = written_ / row_bytes_;
    const std::int32_t y =
        rect_.bottom_up ? rect_.bottom - 1 - std::int32_t(k) : rect_.top + std::int32_t(k);
    return reinterpret_cast<std::uint8_t*>(canvas_.Row(y) + rect_.left) + written_ % row_bytes_;
  }
  std::uint64_t room_in_row() const { return row_bytes_ - written_ % row_bytes_; }
  void advance(std::uint64_t n) { written_ += n; }

 private:
  TBitmap& canvas_;
  ContentRect rect_;
  std::uint64_t row_bytes_;
  std::uint64_t total_;
  std::uint64_t written_ = 0;
};

// Inflates one chunk into the sink. False when the chunk is not a complete,
// valid stream of this kind or would overflow the rectangle.
bool InflateChunk(Bytes chunk, int window_bits, ContentSink& sink) {
  Inflater inflater(window_bits);
  z_stream& z = inflater.stream();
  z.next_in = const_cast<Bytef*>(chunk.data());
  z.avail_in = static_cast<uInt>(chunk.size());
  for (;;) {
    std::uint8_t overflow_probe;
    const bool probing = sink.full();
    const std::uint64_t room = probing ? 1 : std::min<std::uint64_t>(sink.room_in_row(), 1u << 30);
    z.next_out = probing ? &overflow_probe : sink.next_out();
    z.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const std::uint64_t produced = room - z.avail_out;
    if (probing && produced != 0) return false;
    sink.advance(produced);
    if (ret == Z_STREAM_END) return true;
    if (ret != Z_OK) return false;  // includes Z_BUF_ERROR: input ran out mid-stream
  }
}

bool LooksLikeZlibHeader(Bytes chunk) {
  return chunk.size() >= 2 && (chunk[0] & 0x0F) == Z_DEFLATED && (chunk[0] >> 4) <= 7 &&
         (chunk[0] * 256 + chunk[1]) % 31 == 0;
}

void InflateChunkInto(Bytes chunk, ContentSink& sink) {
  const std::uint64_t start = sink.written();
  if (InflateChunk(chunk, -MAX_WBITS, sink)) return;
  sink.rewind(start);
  if (LooksLikeZlibHeader(chunk) && InflateChunk(chunk, MAX_WBITS, sink)) return;
  throw RasterError("lazpaint: bad deflate data");
}

Bytes NextChunk(ByteReader& r) { return r.take(r.u32le()); }

TBitmap DecodeZStream(ByteReader& r, const Header& h, const Limits& limits) {
  const ContentRect rect = ReadContentRect(r, h);
  const std::int32_t chunk_count = r.i32le();
  if (chunk_count < 0) throw RasterError("lazpaint: bad chunk count");

  const std::size_t chunks_start = r.position();
  std::uint64_t compressed = 0;
  for (std::int32_t i = 0; i < chunk_count; ++i) compressed += NextChunk(r).size();
  const std::uint64_t content_bytes = CheckedMul(CheckedMul(rect.width(), rect.height()), 4);
  if (content_bytes > CheckedMul(compressed, kMaxDeflateRatio))
    throw RasterError("lazpaint: not enough data");

  TBitmap canvas = AllocateCanvas(h, limits);
  ContentSink sink(canvas, rect);
  r.seek(chunks_start);
  for (std::int32_t i = 0; i < chunk_count; ++i) {
    const Bytes chunk = NextChunk(r);
    if (!chunk.empty()) InflateChunkInto(chunk, sink);
  }
  if (!sink.full()) throw RasterError("lazpaint: not enough data");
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

// No code expands more than "80 v": two bytes for up to 65535 values.
constexpr std::uint64_t kMaxRleRatio = 32768;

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
      throw RasterError("lazpaint: reserved rle code");
    } else if (code <= 0xDF) {
      last_ = in_.u8();
      Put(last_);
      Deltas(code - 0xC0 - 1);
    } else if (code <= 0xFE) {
      Deltas(code - 0xE0);
    }  // FF does nothing
  }

  void Put(std::uint8_t v) {
    if (n_ == out_.size()) throw RasterError("lazpaint: rle stream overrun");
    out_[n_++] = v;
  }
  void Repeat(std::uint8_t v, std::uint32_t count) {
    if (count > out_.size() - n_) throw RasterError("lazpaint: rle stream overrun");
    std::memset(out_.data() + n_, v, count);
    n_ += count;
  }
  void Copy(std::uint32_t count) {
    if (count > out_.size() - n_) throw RasterError("lazpaint: rle stream overrun");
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
  if (RleUnpacker(packed, out).Run() != out.size()) throw RasterError("lazpaint: rle stream short");
}

using Palette = std::array<std::uint8_t, 256>;

Palette UnpackPalette(ByteReader& r) {
  Palette p{};  // a short palette is padded with zeros
  RleUnpacker(NextStream(r), p).Run();
  return p;
}

std::vector<std::uint8_t> NewPlaneBuffer(std::uint64_t n) {
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw RasterError("out of memory");
  }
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
  const std::uint64_t first_size = ByteReader(r.rest()).u32le();
  if (pixels > CheckedMul(first_size, kMaxRleRatio)) throw RasterError("lazpaint: not enough data");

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

// PNG (ISO/IEC 15948, the W3C Portable Network Graphics recommendation).
//
//   signature   89 50 4E 47 0D 0A 1A 0A
//   chunk       u32be length (at most 2^31 - 1), 4 type letters, data,
//               u32be CRC-32 of type and data
//   IHDR        first chunk, 13 bytes: u32be width, u32be height, bit depth,
//               colour type, compression 0, filter method 0, interlace 0 or 1
//   PLTE        R,G,B triples; only the first 256 can be indexed
//   tRNS        type 3: one alpha per palette entry (fewer allowed);
//               type 0: u16be grey key; type 2: u16be R, G, B key
//   IDAT        concatenated, one zlib stream of filtered scanlines, each a
//               filter byte (0..4) followed by the packed samples
//   IEND        end of image; nothing after it is looked at
//
// Ancillary chunks other than tRNS never change a pixel: no gamma, no colour
// management. Non-interlaced images go to the sink a batch of rows at a
// time as they are inflated, so neither the filtered nor the decoded image is
// ever held whole; interlaced ones as their last pass completes each row,
// holding a quarter of the image (InterlacedRows). Every check of the chunks
// comes first, and only the end of the zlib stream is checked after the rows. Read from a file (png.h), the
// file's bytes are never held whole either: the walk over the chunks keeps
// the small ones and the places of the image data, which is read again a
// piece at a time for each pass over the pixels.
// A large image's rows may come from ISA-L while zlib inflates the same
// data on a second thread, whose verdict is the one that counts (IdatJudge).
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "raster/codecs/png.h"

#include "raster/byte_reader.h"
#include "raster/codecs/deflate_validator.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/pipeline/helper_thread.h"
#include "raster/tuning.h"
#include "raster/limits.h"
#include "raster/pixel_rules.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFFu;
// Deflate cannot do better than about 1032:1 (a 258-byte match per two bits).
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// Bytes read from a file at a time, for a CRC or for the inflater.
constexpr std::size_t kFilePieceBytes = std::size_t{256} << 10;
// No table needs more of a PLTE or tRNS chunk: an index has at most 8 bits.
constexpr std::size_t kMaxPaletteKept = 256;
constexpr std::size_t kMaxTrnsKept = 256;
// The most pixels a byte of image data may pay for: eight times deflate's
// ceiling for one-bit pixels (8,256 a byte). The densest files pnmtopng
// -compression 9 and pamtopng write, black one-bit images, hold 8,229 pixels
// per byte of IDAT data. Other chunks pay for nothing.
constexpr std::uint64_t kPngPixelsPerDataByte = 8 * kMaxDeflateRatio * 8;

constexpr std::uint32_t ChunkType(const char (&name)[5]) {
  return (std::uint32_t(std::uint8_t(name[0])) << 24) |
         (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}
constexpr std::uint32_t kIHDR = ChunkType("IHDR");
constexpr std::uint32_t kPLTE = ChunkType("PLTE");
constexpr std::uint32_t kIDAT = ChunkType("IDAT");
constexpr std::uint32_t kIEND = ChunkType("IEND");
constexpr std::uint32_t kTRNS = ChunkType("tRNS");

enum ColourType : std::uint8_t {
  kGrey = 0,
  kRgb = 2,
  kPalette = 3,
  kGreyAlpha = 4,
  kRgba = 6,
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  std::uint8_t colour_type = 0;
  bool interlaced = false;
};

// A chunk's place and what its header says. Its data is read only where
// it matters.
struct Chunk {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;  // of its length field
  std::uint32_t length = 0;
  std::uint32_t stored_crc = 0;

  std::uint64_t data_offset() const { return offset + 8; }
};

// Where one IDAT chunk's data is, and the CRC the walk found it to have;
// only chunks with data are kept.
struct IdatPlace {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
};

// What the chunks before IEND left for the pixel decoding. The small
// chunks are copied out; the image data stays where it is.
struct ImageChunks {
  std::array<std::uint8_t, 3 * kMaxPaletteKept> palette{};  // PLTE data
  std::size_t palette_size = 0;  // bytes kept, a multiple of 3
  std::uint64_t palette_entries = 0;  // in the whole chunk
  // The tRNS seen before the image data, if any: its size and first bytes.
  std::array<std::uint8_t, kMaxTrnsKept> trns{};
  std::uint64_t trns_size = 0;
  bool has_trns = false;
  bool has_idat = false;
  std::vector<IdatPlace> idat;
  std::uint64_t idat_bytes = 0;
};

bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsCritical(std::uint32_t type) { return (type & 0x20000000u) == 0; }

// A PNG's bytes up to `end`, the one way every step reads them: in memory
// the bytes themselves, from a file a window of kFilePieceBytes at a time.
// A read outside the window loads the window afresh from its first byte
// on, so small chunks, and the bytes between them, come many to a read.
// The buffer is never reallocated, so bytes handed out earlier may be
// other bytes later but never point at freed memory.
class PngReader {
 public:
  PngReader(const PngBytes& bytes, std::uint64_t end) : bytes_(bytes), end_(end) {}

  [[nodiscard]] const PngBytes& bytes() const { return bytes_; }

  // At least one and at most `most` bytes from `at` on, `at` before `end`;
  // valid until the next call.
  Bytes From(std::uint64_t at, std::uint64_t most) {
    if (bytes_.in_memory()) {
      if (at >= end_) throw RasterError(FailureKind::Truncated, "truncated");
      return bytes_.memory().subspan(static_cast<std::size_t>(at),
                                     static_cast<std::size_t>(std::min(most, end_ - at)));
    }
    if (at < at_ || at >= at_ + size_) Load(at);
    return Bytes(buffer_).subspan(static_cast<std::size_t>(at - at_),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(most, at_ + size_ - at)));
  }

  // Exactly the `length` bytes from `at` on (from a file at most
  // kFilePieceBytes), or Truncated past `end`; valid until the next call.
  Bytes Exactly(std::uint64_t at, std::size_t length) {
    if (at > end_) throw RasterError(FailureKind::Truncated, "truncated");
    RequireBytes(length, end_ - at);
    if (bytes_.in_memory()) return bytes_.memory().subspan(static_cast<std::size_t>(at), length);
    if (length > kFilePieceBytes) throw InternalError("png: read wider than the window");
    if (length == 0) return {};
    if (at < at_ || at + length > at_ + size_) Load(at);
    return Bytes(buffer_).subspan(static_cast<std::size_t>(at - at_), length);
  }

 private:
  void Load(std::uint64_t at) {
    if (at >= end_) throw RasterError(FailureKind::Truncated, "truncated");
    if (buffer_.empty()) buffer_.resize(kFilePieceBytes);
    size_ = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePieceBytes, end_ - at));
    at_ = at;
    bytes_.Read(at, std::span(buffer_).first(size_));
  }

  PngBytes bytes_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t at_ = 0;
  std::size_t size_ = 0;
};

// The walk from chunk to chunk. Every chunk must be there whole, CRC
// included, before anything of it is looked at; a CRC is computed only
// where the caller asks. A file is read through one reader for the whole
// walk, so a file of many small chunks costs few reads.
class ChunkWalk {
 public:
  ChunkWalk(const PngBytes& bytes, bool checksums)
      : bytes_(bytes), checksums_(checksums), reader_(bytes, bytes.size()) {}

  bool AtEnd() const { return pos_ == bytes_.size(); }
  const PngBytes& bytes() const { return bytes_; }

  void CheckSignature() {
    if (bytes_.size() < kSignature.size())
      throw RasterError(FailureKind::Truncated, "png: bad signature");
    std::array<std::uint8_t, kSignature.size()> head{};
    Read(0, head);
    if (head != kSignature) throw RasterError(FailureKind::Corrupt, "png: bad signature");
    pos_ = kSignature.size();
  }

  Chunk Next() {
    Chunk chunk;
    chunk.offset = pos_;
    chunk.length = U32At(pos_);
    if (chunk.length > kMaxChunkLength)
      throw RasterError(FailureKind::Corrupt, "png: bad chunk length");
    // Type, data and CRC after the length field.
    RequireBytes(std::uint64_t{chunk.length} + 8, bytes_.size() - pos_ - 4);
    std::array<std::uint8_t, 4> type{};
    Read(pos_ + 4, type);
    for (const std::uint8_t c : type)
      if (!IsLetter(c)) throw RasterError(FailureKind::Corrupt, "png: bad chunk type");
    chunk.type = U32be(type);
    pos_ = chunk.data_offset() + chunk.length + 4;
    return chunk;
  }

  // Whether the CRC over the chunk's type and data is the stored one, which
  // it reads into `chunk`. The stored CRC is read after the data, so that a
  // file is read front to back: a chunk across the end of the reader's
  // window would otherwise load the window twice.
  bool CrcMatches(Chunk& chunk) {
    std::uint32_t crc = 0;
    if (checksums_) {
      const std::uint64_t begin = chunk.offset + 4;
      const std::uint64_t length = std::uint64_t{chunk.length} + 4;
      for (std::uint64_t done = 0; done < length;) {
        const Bytes piece = reader_.From(begin + done, length - done);
        crc = Crc32(crc, piece);
        done += piece.size();
      }
    }
    chunk.stored_crc = U32At(chunk.data_offset() + chunk.length);
    return !checksums_ || crc == chunk.stored_crc;
  }

  // Fills `out` from `offset` on; fails (Truncated) past the end.
  void Read(std::uint64_t offset, std::span<std::uint8_t> out) {
    const Bytes got = reader_.Exactly(offset, out.size());
    std::copy(got.begin(), got.end(), out.begin());
  }

 private:
  static std::uint32_t U32be(Bytes four) {
    ByteReader in(four);
    return in.u32be();
  }

  std::uint32_t U32At(std::uint64_t offset) {
    std::array<std::uint8_t, 4> field{};
    Read(offset, field);
    return U32be(field);
  }

  const PngBytes& bytes_;
  bool checksums_;
  std::uint64_t pos_ = 0;
  PngReader reader_;
};

bool ValidDepth(std::uint8_t colour_type, std::uint8_t depth) {
  switch (colour_type) {
    case kGrey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba: return depth == 8 || depth == 16;
    default: return false;
  }
}

std::uint32_t Channels(std::uint8_t colour_type) {
  switch (colour_type) {
    case kRgb: return 3;
    case kGreyAlpha: return 2;
    case kRgba: return 4;
    default: return 1;
  }
}

Header ReadHeader(ChunkWalk& walk, const Limits& limits) {
  Chunk chunk = walk.Next();
  if (IsCritical(chunk.type) && !walk.CrcMatches(chunk))
    throw RasterError(FailureKind::Corrupt, "png: bad crc");
  if (chunk.type != kIHDR || chunk.length != 13)
    throw RasterError(FailureKind::Corrupt, "png: bad header");
  std::array<std::uint8_t, 13> fields{};
  walk.Read(chunk.data_offset(), fields);
  ByteReader field(fields);
  Header h;
  h.width = field.u32be();
  h.height = field.u32be();
  h.depth = field.u8();
  h.colour_type = field.u8();
  const std::uint8_t compression = field.u8();
  const std::uint8_t filter = field.u8();
  const std::uint8_t interlace = field.u8();
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
    throw RasterError(FailureKind::Corrupt, "png: bad header");
  if (compression != 0 || filter != 0 || interlace > 1)
    throw RasterError(FailureKind::Corrupt, "png: bad header");
  if (!ValidDepth(h.colour_type, h.depth))
    throw RasterError(FailureKind::Corrupt, "png: bad header");
  h.interlaced = interlace == 1;
  CheckedPixelCount(h.width, h.height, limits);
  return h;
}

// A CRC is checked where a bad one changes the outcome: a critical chunk
// with one fails the file, the first tRNS before the image data is passed
// over. Every other ancillary chunk is passed over whatever its CRC.
bool CrcMatters(const Chunk& chunk, const ImageChunks& found) {
  return IsCritical(chunk.type) || (chunk.type == kTRNS && !found.has_trns && !found.has_idat);
}

// Reads every chunk up to IEND. Only the critical chunks and tRNS matter;
// every other ancillary chunk, and one whose CRC is wrong, is passed over.
ImageChunks ReadChunksToEnd(ChunkWalk& walk, const Header& header) {
  ImageChunks found;
  bool have_palette = false;
  for (;;) {
    if (walk.AtEnd()) throw RasterError(FailureKind::Truncated, "png: missing IEND");
    Chunk chunk = walk.Next();
    if (!CrcMatters(chunk, found)) continue;
    if (!walk.CrcMatches(chunk)) {
      if (IsCritical(chunk.type)) throw RasterError(FailureKind::Corrupt, "png: bad crc");
      continue;
    }
    const bool after_image_data = found.has_idat;
    if (chunk.type == kIEND) break;
    if (chunk.type == kIDAT) {
      found.has_idat = true;
      if (chunk.length != 0)
        found.idat.push_back({chunk.data_offset(), chunk.length, chunk.stored_crc});
      found.idat_bytes = CheckedAdd(found.idat_bytes, chunk.length);
    } else if (chunk.type == kPLTE) {
      if (have_palette) throw RasterError(FailureKind::Corrupt, "png: duplicate PLTE");
      if (after_image_data) throw RasterError(FailureKind::Corrupt, "png: PLTE after IDAT");
      // Only a length that is not whole triples fails: for colour types 2
      // and 6 the palette is an unused suggestion, and an index past an
      // empty or short one is black.
      if (chunk.length % 3 != 0) throw RasterError(FailureKind::Corrupt, "png: bad PLTE");
      found.palette_entries = chunk.length / 3;
      found.palette_size = std::min<std::size_t>(chunk.length, found.palette.size());
      walk.Read(chunk.data_offset(), std::span(found.palette).first(found.palette_size));
      have_palette = true;
    } else if (chunk.type == kIHDR) {
      throw RasterError(FailureKind::Corrupt, "png: duplicate IHDR");
    } else if (IsCritical(chunk.type)) {
      throw RasterError(FailureKind::Unsupported, "png: unknown critical chunk");
    } else if (chunk.type == kTRNS) {  // the first before the image data (CrcMatters)
      const std::size_t kept = std::min<std::size_t>(chunk.length, kMaxTrnsKept);
      walk.Read(chunk.data_offset(), std::span(found.trns).first(kept));
      found.trns_size = chunk.length;
      found.has_trns = true;
    }
  }
  if (header.colour_type == kPalette && !have_palette)
    throw RasterError(FailureKind::Corrupt, "png: missing PLTE");
  if (!found.has_idat) throw RasterError(FailureKind::Corrupt, "png: missing IDAT");
  return found;
}

// ---- samples to pixels ----------------------------------------------------

// Everything the row converters need besides the row itself. Grey images of
// up to 8 bits and palette images share one path: each sample indexes `table`.
struct PixelRules {
  std::array<TPixel, 256> table{};
  bool has_key = false;
  std::uint16_t key[3] = {0, 0, 0};  // grey in key[0], or R, G, B
};

std::uint8_t GreyScale(std::uint8_t depth) {
  switch (depth) {
    case 1: return 255;
    case 2: return 85;
    case 4: return 17;
    default: return 1;
  }
}

PixelRules BuildPixelRules(const Header& header, const ImageChunks& chunks) {
  PixelRules rules;
  const auto& trns = chunks.trns;
  const std::uint64_t trns_size = chunks.trns_size;
  switch (header.colour_type) {
    case kPalette: {
      if (chunks.has_trns && trns_size > chunks.palette_entries)
        throw RasterError(FailureKind::Corrupt, "png: bad tRNS");
      const std::size_t entries = chunks.palette_size / 3;
      // An index past the palette is a broken file, but a harmless one.
      rules.table.fill(kOpaqueBlack);
      for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* rgb = &chunks.palette[i * 3];
        const std::uint8_t alpha = chunks.has_trns && i < trns_size ? trns[i] : 255;
        rules.table[i] = TPixel{rgb[2], rgb[1], rgb[0], alpha};
      }
      break;
    }
    case kGrey: {
      if (chunks.has_trns && trns_size == 2) {
        rules.has_key = true;
        rules.key[0] = static_cast<std::uint16_t>((trns[0] << 8) | trns[1]);
      }
      if (header.depth <= 8) {
        const std::uint8_t scale = GreyScale(header.depth);
        const unsigned count = 1u << header.depth;
        for (unsigned v = 0; v < count; ++v) {
          const auto g = static_cast<std::uint8_t>(v * scale);
          const bool keyed = rules.has_key && v == rules.key[0];
          rules.table[v] = TPixel{g, g, g, static_cast<std::uint8_t>(keyed ? 0 : 255)};
        }
      }
      break;
    }
    case kRgb:
      if (chunks.has_trns && trns_size == 6) {
        rules.has_key = true;
        for (std::size_t c = 0; c < 3; ++c)
          rules.key[c] = static_cast<std::uint16_t>((trns[2 * c] << 8) | trns[2 * c + 1]);
      }
      break;
    default:  // the image has its own alpha channel; a tRNS there means nothing
      break;
  }
  return rules;
}

using RowConverter = void (*)(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                              const PixelRules& rules);

template <int kDepth>
void ConvertIndexed(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                    const PixelRules& rules) {
  if constexpr (kDepth == 8) {
    for (std::uint32_t x = 0; x < count; ++x) dst[x] = rules.table[src[x]];
  } else {
    constexpr unsigned kPerByte = 8 / kDepth;
    constexpr unsigned kMask = (1u << kDepth) - 1;
    for (std::uint32_t x = 0; x < count; ++x) {
      const unsigned shift = 8 - kDepth - (x % kPerByte) * kDepth;
      dst[x] = rules.table[(src[x / kPerByte] >> shift) & kMask];
    }
  }
}

std::uint16_t Sample16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void ConvertGrey16(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                   const PixelRules& rules) {
  for (std::uint32_t x = 0; x < count; ++x, src += 2) {
    const bool keyed = rules.has_key && Sample16(src) == rules.key[0];
    dst[x] = TPixel{src[0], src[0], src[0], static_cast<std::uint8_t>(keyed ? 0 : 255)};
  }
}

void ConvertRgb8(const std::uint8_t* src, TPixel* dst, std::uint32_t count, const PixelRules&) {
  for (std::uint32_t x = 0; x < count; ++x, src += 3) dst[x] = TPixel{src[2], src[1], src[0], 255};
}

void ConvertRgb8Keyed(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                      const PixelRules& rules) {
  for (std::uint32_t x = 0; x < count; ++x, src += 3) {
    const bool keyed = src[0] == rules.key[0] && src[1] == rules.key[1] && src[2] == rules.key[2];
    dst[x] = TPixel{src[2], src[1], src[0], static_cast<std::uint8_t>(keyed ? 0 : 255)};
  }
}

void ConvertRgb16(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                  const PixelRules& rules) {
  for (std::uint32_t x = 0; x < count; ++x, src += 6) {
    const bool keyed = rules.has_key && Sample16(src) == rules.key[0] &&
                       Sample16(src + 2) == rules.key[1] && Sample16(src + 4) == rules.key[2];
    dst[x] = TPixel{src[4], src[2], src[0], static_cast<std::uint8_t>(keyed ? 0 : 255)};
  }
}

void ConvertGreyAlpha8(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                       const PixelRules&) {
  for (std::uint32_t x = 0; x < count; ++x, src += 2)
    dst[x] = TPixel{src[0], src[0], src[0], src[1]};
}

void ConvertGreyAlpha16(const std::uint8_t* src, TPixel* dst, std::uint32_t count,
                        const PixelRules&) {
  for (std::uint32_t x = 0; x < count; ++x, src += 4)
    dst[x] = TPixel{src[0], src[0], src[0], src[2]};
}

void ConvertRgba8(const std::uint8_t* src, TPixel* dst, std::uint32_t count, const PixelRules&) {
  for (std::uint32_t x = 0; x < count; ++x, src += 4)
    dst[x] = TPixel{src[2], src[1], src[0], src[3]};
}

void ConvertRgba16(const std::uint8_t* src, TPixel* dst, std::uint32_t count, const PixelRules&) {
  for (std::uint32_t x = 0; x < count; ++x, src += 8)
    dst[x] = TPixel{src[4], src[2], src[0], src[6]};
}

RowConverter ChooseConverter(const Header& h, const PixelRules& rules) {
  switch (h.colour_type) {
    case kGrey:
    case kPalette:
      switch (h.depth) {
        case 1: return ConvertIndexed<1>;
        case 2: return ConvertIndexed<2>;
        case 4: return ConvertIndexed<4>;
        case 8: return ConvertIndexed<8>;
        default: return ConvertGrey16;
      }
    case kRgb:
      if (h.depth == 16) return ConvertRgb16;
      return rules.has_key ? ConvertRgb8Keyed : ConvertRgb8;
    case kGreyAlpha: return h.depth == 16 ? ConvertGreyAlpha16 : ConvertGreyAlpha8;
    case kRgba: return h.depth == 16 ? ConvertRgba16 : ConvertRgba8;
    default: throw InternalError("png: colour type passed the header check");
  }
}

// ---- scanline layout ------------------------------------------------------

struct Pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr Pass kWholeImage = {0, 0, 1, 1};
constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};

std::uint32_t PassExtent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

std::uint64_t BitsPerPixel(const Header& h) {
  return std::uint64_t{Channels(h.colour_type)} * h.depth;
}

// Bytes of one scanline's samples, without its filter byte.
std::uint64_t RowBytes(const Header& h, std::uint32_t width) {
  return (CheckedMul(width, BitsPerPixel(h)) + 7) / 8;
}

std::uint64_t FilteredSize(const Header& h) {
  if (!h.interlaced) return CheckedMul(h.height, RowBytes(h, h.width) + 1);
  std::uint64_t total = 0;
  for (const Pass& p : kAdam7) {
    const std::uint32_t w = PassExtent(h.width, p.x0, p.dx);
    const std::uint32_t rows = PassExtent(h.height, p.y0, p.dy);
    if (w == 0 || rows == 0) continue;
    total = CheckedAdd(total, CheckedMul(rows, RowBytes(h, w) + 1));
  }
  return total;
}

std::size_t BytesPerPixel(const Header& h) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, BitsPerPixel(h) / 8));
}

// ---- inflating ------------------------------------------------------------

// One reader's way through the image data, a piece at a time: in memory
// each chunk's data as it stands, from a file what a window of the cursor's
// own holds. Cursors share nothing but the file, so any number of them may
// read the same image data at once, and opening one costs nothing until it
// reads.
//
// A file may be rewritten while it is read, and a pass must never mix two
// versions of it: every chunk read from a file must have again the CRC the
// walk over the chunks found, and the file must be as it was when opened
// when a pass begins and once it has read its last piece. So a pass that
// succeeds read the bytes that the walk did.
class IdatCursor final : public DeflatePieces {
 public:
  IdatCursor(const PngBytes& bytes, std::span<const IdatPlace> places, bool checksums)
      : bytes_(bytes), places_(places), checksums_(checksums), reader_(bytes, EndOf(places)) {}

  // A cursor over the same image data from its first piece on; it hands
  // out the same pieces as this one did.
  [[nodiscard]] IdatCursor FromTheStart() const {
    return IdatCursor(bytes_, places_, checksums_);
  }
  [[nodiscard]] bool checksums() const { return checksums_; }
  [[nodiscard]] bool InMemory() const { return bytes_.in_memory(); }

  // The next piece, never empty; empty once every piece is handed out. It
  // stays valid until the next call.
  [[nodiscard]] Bytes Next() override {
    if (!begun_) {
      begun_ = true;
      bytes_.CheckUnchanged();
    }
    while (next_ < places_.size()) {
      const IdatPlace& place = places_[next_];
      if (taken_ == place.length) {
        ++next_;
        taken_ = 0;
        continue;
      }
      const Bytes piece = reader_.From(place.offset + taken_, place.length - taken_);
      taken_ += static_cast<std::uint32_t>(piece.size());
      // Bytes in memory are the walk's own and cannot have changed.
      if (checksums_ && !bytes_.in_memory()) {
        crc_ = Crc32(taken_ == piece.size() ? kIdatTypeCrc : crc_, piece);
        if (taken_ == place.length && crc_ != place.crc)
          throw RasterError(FailureKind::InputOutput, "png: file changed");
      }
      return piece;
    }
    if (!ended_) {
      ended_ = true;
      bytes_.CheckUnchanged();
    }
    return {};
  }

  // From the first piece again, read afresh and the file checked once more
  // as it begins.
  void Rewind() override {
    reader_ = PngReader(bytes_, EndOf(places_));
    next_ = 0;
    taken_ = 0;
    crc_ = 0;
    begun_ = false;
    ended_ = false;
  }

  // Reads the pieces nobody took, which the stream's end may leave: the
  // pass has read the whole image data, and the file is checked once more.
  void Finish() {
    if (bytes_.in_memory()) return;
    while (!Next().empty()) {
    }
  }

 private:
  // The CRC of the chunk type, which every IDAT chunk's CRC starts with.
  static constexpr std::uint32_t kIdatTypeCrc = 0x35AF061Eu;

  static std::uint64_t EndOf(std::span<const IdatPlace> places) {
    return places.empty() ? 0 : places.back().offset + places.back().length;
  }

  PngBytes bytes_;
  std::span<const IdatPlace> places_;
  bool checksums_;
  PngReader reader_;
  std::size_t next_ = 0;
  std::uint32_t taken_ = 0;  // of places_[next_], from a file
  std::uint32_t crc_ = 0;    // of places_[next_] so far
  bool begun_ = false;
  bool ended_ = false;
};

class IdatJudge;

// The zlib stream spread over the IDAT chunks, with zlib's verdicts: on
// zlib alone, or with its bytes from ISA-L while an IdatJudge holds the
// same data to zlib's rules on the decoder's helper. Whatever the rows or
// the stream fail with, the judge's refusal comes first wherever zlib alone
// would have refused before the rows got that far.
class IdatInflater {
 public:
  // `judge`, where given, must outlive the inflater; the stream then runs
  // on ISA-L until the judge or the stream itself hands it to zlib.
  explicit IdatInflater(IdatCursor input, Inflater inflater = Inflater::kZlib,
                        IdatJudge* judge = nullptr)
      : input_(std::move(input)),
        zs_(MAX_WBITS, judge != nullptr ? Inflater::kIsal : inflater, input_.checksums()),
        judge_(judge) {
    // A file's cursor reuses its buffer, so a replay on zlib reads the
    // pieces again through a cursor of its own.
    if (!input_.InMemory()) zs_.ReplayFrom(replay_.emplace(input_.FromTheStart()));
    NoteWhereTheRowsAre();
  }
  IdatInflater(const IdatInflater&) = delete;
  IdatInflater& operator=(const IdatInflater&) = delete;

  // Fills out[0..size) as far as the stream reaches and says how far. Short
  // of `size` only where the stream falls short, or zlib refused it before;
  // FailShort then says why, once the caller has checked the rows it got.
  // With `some`, stops after the first inflate call that gives anything.
  std::size_t Fill(std::uint8_t* out, std::size_t size, bool some = false);
  [[noreturn]] void FailShort();

  // The rows have failed, needing the first `needed` bytes of the filtered
  // image: wherever zlib refused the stream before them, that refusal is
  // thrown instead. Called within the catch block of the rows' failure.
  void JudgeFailureAt(std::uint64_t needed);

  // Fills `out` with the next `size` bytes of the filtered image, or fails
  // as Fill and FailShort do when the stream holds too little. Short rows
  // come from 64 KiB pieces.
  void ReadRow(std::uint8_t* out, std::size_t size) {
    // One inflate call a piece, as a whole decode makes them: the bytes of
    // a call that finds the data bad are never looked at, so where the
    // calls end decides which of two faults close together is met.
    pieces_.ReadRow(out, size, [this](std::uint8_t* to, std::size_t room) {
      const std::size_t got = Fill(to, room, true);
      if (got == 0) FailShort();
      return got;
    });
  }

  // After the last row the stream must end, with no further image data;
  // bytes left in IDAT after the stream's end are not image data and are
  // ignored. With a judge, waits for its verdict on the whole stream.
  void ExpectEnd();

  // Where the rows came from and whose word accepted them, once the stream
  // has ended.
  [[nodiscard]] PathsTaken::Rows RowsFrom() const;
  [[nodiscard]] PathsTaken::Verdict VerdictFrom() const;

  // Bytes of the filtered image Fill has handed out.
  [[nodiscard]] std::uint64_t HandedOut() const { return handed_out_; }

  // The walk has vouched for the whole stream before the rows began: zlib
  // takes it whole, so the rows may come from ISA-L with no judge beside.
  void VouchedByWalk() { vouched_ = true; }

 private:
  void ExpectStreamEnd();

  // One inflate call into out[0..room), which may give nothing. The bytes
  // of a call that finds the data bad are not counted: nothing of them is
  // looked at. Where the stream falls short, `shortfall_` says why.
  std::size_t InflateSome(std::uint8_t* out, std::size_t room) {
    if (ended_ || !HaveInput()) {
      shortfall_ = "png: not enough image data";
      return 0;
    }
    std::size_t produced = 0;
    const ZlibInflater::Step step = Step(out, room, produced);
    if (step == ZlibInflater::Step::kBad) {
      // Z_BUF_ERROR cannot happen with input and output both available.
      shortfall_ = "png: bad zlib data";
      return 0;
    }
    if (step == ZlibInflater::Step::kEnd) ended_ = true;
    return produced;
  }

  // One call on the stream; a judge that gave up on its walk has it go
  // over to zlib first.
  ZlibInflater::Step Step(std::uint8_t* out, std::size_t room, std::size_t& produced);
  // Tells the judge once the rows are zlib's own.
  void NoteWhereTheRowsAre();

  bool HaveInput() {
    while (!zs_.HasInput()) {
      const Bytes piece = input_.Next();
      if (piece.empty()) {
        const bool more = zs_.NoMoreInput();
        NoteWhereTheRowsAre();
        return more;
      }
      zs_.Feed(piece);
      NoteWhereTheRowsAre();
    }
    return true;
  }

  IdatCursor input_;
  std::optional<IdatCursor> replay_;
  ZlibInflater zs_;
  IdatJudge* judge_;
  bool began_on_isal_ = false;
  bool vouched_ = false;
  bool on_zlib_ = false;  // told to the judge
  bool ended_ = false;
  const char* shortfall_ = nullptr;
  std::uint64_t handed_out_ = 0;  // by Fill
  bool refused_before_ = false;   // Fill stopped at zlib's refusal
  InflatedPieces pieces_;
};

// ---- the image ------------------------------------------------------------

}  // namespace

// Everything the decoding of the pixels starts from, with every check that
// comes before them done, and zlib's judging of the image data where it
// runs: it serves every pass over the rows.
struct CheckedPng::Image {
  Image(const PngBytes& from, const Tuning& how) : bytes(from), tuning(how) {}
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  PngBytes bytes;
  Tuning tuning;
  Header header;
  ImageChunks chunks;
  PixelRules rules;
  // Started with the search for the key colour, so that zlib's pass over
  // the image data runs beside that search as well as beside the rows.
  std::unique_ptr<IdatJudge> judge;
};

namespace {

// A file too small to hold the image data must fail before anything is
// allocated for the image.
void CheckImageDataCouldSuffice(const Header& h, std::uint64_t idat_bytes) {
  const std::uint64_t needed = FilteredSize(h);
  if (needed / kMaxDeflateRatio > idat_bytes)
    throw RasterError(FailureKind::Truncated, "png: image data too small");
}

// The walk over the chunks keeps the small chunks and the places of the
// others, so it costs no memory however large the image.
std::unique_ptr<CheckedPng::Image> ReadUpToPixels(const PngBytes& bytes, const Limits& limits) {
  // A tuning names only code that runs here.
  if (!UnfilterPathRuns(limits.tuning.unfilter))
    throw InternalError("png: unfilter path does not run here");
  auto checked = std::make_unique<CheckedPng::Image>(bytes, limits.tuning);
  CheckedPng::Image& image = *checked;
  ChunkWalk walk(image.bytes, limits.tuning.checksums);
  walk.CheckSignature();
  image.header = ReadHeader(walk, limits);
  image.chunks = ReadChunksToEnd(walk, image.header);
  // Every chunk came from the file as it was when opened.
  image.bytes.CheckUnchanged();
  image.rules = BuildPixelRules(image.header, image.chunks);
  RequirePaidForByData(std::uint64_t{image.header.width} * image.header.height,
                       image.chunks.idat_bytes, kPngPixelsPerDataByte);
  CheckImageDataCouldSuffice(image.header, image.chunks.idat_bytes);
  return checked;
}

IdatCursor ImageData(const CheckedPng::Image& image) {
  return IdatCursor(image.bytes, image.chunks.idat, image.tuning.checksums);
}

RowUnfilter UnfilterFor(const CheckedPng::Image& image) {
  return ChooseRowUnfilter(BytesPerPixel(image.header), image.tuning.unfilter);
}

// Scanlines are inflated a batch at a time straight into place and
// unfiltered there, each against the row before it, so no byte is copied
// between inflating and converting; two batches alternate so that the row
// above the first of a batch is still at hand. Inflating in large steps
// keeps zlib on its fast path, which needs room for a whole match.
constexpr std::size_t kBatchBytes = std::size_t{256} << 10;

struct RowLayout {
  std::size_t row_bytes = 0;  // one scanline's samples
  std::size_t stride = 0;     // and its filter byte
  std::size_t batch_rows = 0;
  std::size_t batch_bytes = 0;
};

RowLayout LayoutOf(const Header& h) {
  RowLayout layout;
  layout.row_bytes = static_cast<std::size_t>(RowBytes(h, h.width));
  layout.stride = layout.row_bytes + 1;
  layout.batch_rows = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kBatchBytes / layout.stride, 1, h.height));
  layout.batch_bytes = static_cast<std::size_t>(CheckedMul(layout.batch_rows, layout.stride));
  return layout;
}

// zlib's judgement of the image data, on a thread of its own, while the
// rows come from ISA-L, which also takes some streams that zlib refuses.
// A walk over the deflate data (deflate_validator.h) looks for anything zlib
// might refuse: where it finds nothing, zlib takes the whole stream, and
// ISA-L's rows, which meet the stream's end and checksum as zlib does,
// stand on their own. Where the walk gives up, the rows go over to zlib at
// their next inflate call (WantsZlib): a stream they then take whole is
// zlib's, inflated once. Only rows that fail all the same, are past their
// last call already, or stopped short, have zlib inflate the stream as
// StreamRows does on zlib alone, batch by batch into a scratch batch, so
// that it meets every fault at the same byte and with the same reason; the
// rows' side asks for that verdict once it has succeeded or failed, and
// zlib's refusal wins wherever zlib alone would have refused before the
// rows got that far. A read of the file that fails in the walk (the file
// has changed) fails the rows whatever they got.
class IdatJudge {
 public:
  IdatJudge(IdatCursor input, const Header& header, const RowLayout& layout,
            std::uint64_t filtered_size)
      : header_(header),
        walked_(input.FromTheStart()),
        inflater_(std::move(input), Inflater::kZlib),
        batch_(layout.batch_bytes),
        left_(filtered_size),
        whole_stream_(filtered_size + 1),
        stop_at_(whole_stream_),
        ruled_up_to_(whole_stream_) {}
  ~IdatJudge() {
    if (!thread_.Running()) return;
    stop_walk_.store(true, std::memory_order_relaxed);
    stop_at_.store(0, std::memory_order_relaxed);
    thread_.Join();
  }
  IdatJudge(const IdatJudge&) = delete;
  IdatJudge& operator=(const IdatJudge&) = delete;

  // Whether the judging thread could be had. Besides its stack it reads
  // the file through two buffers, and the rows it judges run on ISA-L's
  // state instead of zlib's.
  [[nodiscard]] bool Start() {
    constexpr std::uint64_t kOwnBytes = std::uint64_t{1} << 20;
    return thread_.Start([this] { Judge(); }, kOwnBytes);
  }

  // What rows need that failed in the stream itself, or reached its end:
  // every byte of the filtered image, and the stream's end.
  [[nodiscard]] std::uint64_t WholeStream() const { return whole_stream_; }

  // Waits for the judge to get as far as the rows, which needed the first
  // `reached` bytes of the filtered image and have `failed` or not, and
  // fails as zlib did if it refused the stream before them.
  void RuleUpTo(std::uint64_t reached, bool failed) {
    if (thread_.Running()) {
      // Rows that stopped short need zlib's word on that much only, which
      // the walk cannot give.
      if (reached < whole_stream_) stop_walk_.store(true, std::memory_order_relaxed);
      stop_at_.store(reached, std::memory_order_relaxed);
      // The rows make no more inflate calls: a judge that gives up from
      // now on inflates the stream itself.
      int rows = kRowsOnIsal;
      rows_.compare_exchange_strong(rows, kRowsDone, std::memory_order_acq_rel);
      thread_.Join();
      ruled_up_to_ = reached;
      // Where the walk gave up, rows asked to go over to zlib that never
      // did need zlib's verdict; so do rows that did and failed all the
      // same: the bytes before they went over are ISA-L's, and zlib alone
      // meets a fault after its own steps, which may have passed over a
      // fault of the rows or not.
      if (gave_up_ && (rows == kRowsAskedToZlib || (rows == kRowsOnZlib && failed))) JudgeOnZlib();
    }
    if (refusal_ && refused_at_ < reached) std::rethrow_exception(refusal_);
  }

  // Whether a later pass over the rows may still be ruled on: the judge has
  // not been stopped short of the stream's end.
  [[nodiscard]] bool CoversWholeStream() const { return ruled_up_to_ == whole_stream_; }

  // Whether the rows are zlib's own from now on: a pass that starts now
  // runs on zlib alone, and needs no judge.
  [[nodiscard]] bool RowsOnZlib() const {
    const int rows = rows_.load(std::memory_order_acquire);
    return rows == kRowsAskedToZlib || rows == kRowsOnZlib;
  }

  // Whether zlib has refused the stream already, within its first `bytes`:
  // then no row that needs them is decoded at all.
  [[nodiscard]] bool RefusedWithin(std::uint64_t bytes) const {
    return refused_.load(std::memory_order_acquire) && refused_at_ < bytes;
  }

  // Whether the rows must go over to zlib now; asked before every call on
  // ISA-L, from the rows' thread.
  bool WantsZlib() {
    if (rows_.load(std::memory_order_relaxed) != kRowsAskedToZlib) return false;
    int rows = kRowsAskedToZlib;
    return rows_.compare_exchange_strong(rows, kRowsOnZlib, std::memory_order_acq_rel);
  }

  // The rows are on zlib from now on.
  void OnZlib() { rows_.store(kRowsOnZlib, std::memory_order_release); }

  // Once ruled on the whole stream: whose word accepted it.
  [[nodiscard]] PathsTaken::Verdict Verdict() const {
    if (!gave_up_) return PathsTaken::Verdict::kWalk;
    return judged_on_zlib_ ? PathsTaken::Verdict::kZlib : PathsTaken::Verdict::kNone;
  }

 private:
  enum Rows : int { kRowsOnIsal, kRowsAskedToZlib, kRowsOnZlib, kRowsDone };
  enum class Walked { kVouched, kGaveUp, kFailed };

  // Whether the walk vouches for the whole stream. A read that fails on
  // the way fails the decoding from its first byte on: the file is not
  // what it was.
  Walked Walk() noexcept {
    try {
      if (VouchedDeflateSize(walked_, left_, stop_walk_) != left_)
        return Walked::kGaveUp;
      walked_.Finish();
      return Walked::kVouched;
    } catch (...) {
      Refuse(0);
      return Walked::kFailed;
    }
  }

  void Judge() noexcept {
    if (Walk() != Walked::kGaveUp) return;
    gave_up_ = true;
    // Rows that still inflate go over to zlib, or are on it already, and
    // need no second inflate unless they fail.
    int rows = kRowsOnIsal;
    if (!stop_walk_.load(std::memory_order_relaxed) &&
        (rows_.compare_exchange_strong(rows, kRowsAskedToZlib, std::memory_order_acq_rel) ||
         rows == kRowsOnZlib))
      return;
    JudgeOnZlib();
  }

  // Once at most: a refusal leaves the stream where it refused.
  void JudgeOnZlib() noexcept {
    if (std::exchange(judged_on_zlib_, true)) return;
    if (header_.interlaced) {
      JudgeInterlacedOnZlib();
      return;
    }
    try {
      while (left_ > 0) {
        // A verdict past where the rows stopped changes nothing.
        if (judged_ >= stop_at_.load(std::memory_order_relaxed)) return;
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(batch_.size(), left_));
        const std::size_t got = inflater_.Fill(batch_.data(), room);
        judged_ += got;
        left_ -= got;
        if (got < room) inflater_.FailShort();
      }
      inflater_.ExpectEnd();
    } catch (...) {
      Refuse(judged_);
    }
  }

  // Interlaced rows are inflated a scanline at a time, through pieces, and
  // so are the judge's, so that its inflate calls end where theirs do on
  // zlib alone. It refuses at the last byte a call gave before the fault:
  // the rows of zlib alone have every byte before it.
  void JudgeInterlacedOnZlib() noexcept {
    try {
      for (const Pass& pass : kAdam7) {
        const std::uint32_t width = PassExtent(header_.width, pass.x0, pass.dx);
        const std::uint32_t rows = PassExtent(header_.height, pass.y0, pass.dy);
        if (width == 0 || rows == 0) continue;
        const auto stride = static_cast<std::size_t>(RowBytes(header_, width)) + 1;
        for (std::uint32_t i = 0; i < rows; ++i) {
          if (judged_ >= stop_at_.load(std::memory_order_relaxed)) return;
          inflater_.ReadRow(batch_.data(), stride);
          judged_ += stride;
        }
      }
    } catch (...) {
      Refuse(inflater_.HandedOut());
      return;
    }
    try {
      inflater_.ExpectEnd();
    } catch (...) {
      Refuse(judged_);
    }
  }

  // Within a catch block.
  void Refuse(std::uint64_t at) noexcept {
    refusal_ = std::current_exception();
    refused_at_ = at;
    refused_.store(true, std::memory_order_release);
  }

  const Header header_;
  IdatCursor walked_;
  std::atomic<bool> stop_walk_{false};
  std::atomic<int> rows_{kRowsOnIsal};
  IdatInflater inflater_;
  std::vector<std::uint8_t> batch_;
  std::uint64_t left_;
  std::uint64_t judged_ = 0;  // bytes zlib has handed out
  // Written by the judge, read once it has been joined.
  bool gave_up_ = false;
  bool judged_on_zlib_ = false;
  const std::uint64_t whole_stream_;
  std::atomic<std::uint64_t> stop_at_;
  // Written by the judge only, read once it has been joined or has said it
  // refused.
  std::exception_ptr refusal_;
  std::uint64_t refused_at_ = 0;
  std::atomic<bool> refused_{false};
  std::uint64_t ruled_up_to_;  // where RuleUpTo stopped the thread
  HelperThread thread_;  // last: it stops before anything above goes
};

// Three threads at once: the rows on ISA-L, the judging, and whatever
// consumes the rows (the encoder). Two CPUs are enough: ISA-L's rows and
// the walk over the same data together cost less than zlib's rows alone.
// The tuning says whether the job has them.
bool JudgePays(const CheckedPng::Image& image) {
  const Tuning& tuning = image.tuning;
  return tuning.inflater == Inflater::kIsal && tuning.decoder_helper && LenientRunsOnIsal() &&
         std::uint64_t{image.header.width} * image.header.height >= tuning.helper_from_pixels;
}

// The judge where it pays, or none; none either where its thread or its
// memory cannot be had, and then zlib alone gives the rows, as on one CPU.
std::unique_ptr<IdatJudge> StartJudge(const CheckedPng::Image& image) {
  if (!JudgePays(image)) return nullptr;
  std::unique_ptr<IdatJudge> judge;
  try {
    judge = std::make_unique<IdatJudge>(ImageData(image), image.header, LayoutOf(image.header),
                                        FilteredSize(image.header));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const RasterError& e) {
    if (e.kind() != FailureKind::OutOfMemory) throw;
    return nullptr;
  }
  if (!judge->Start()) return nullptr;
  if (image.tuning.paths != nullptr) ++image.tuning.paths->helper_threads;
  return judge;
}

std::size_t IdatInflater::Fill(std::uint8_t* out, std::size_t size, bool some) {
  // zlib alone would fail before the first of these bytes: so do the rows.
  if (judge_ != nullptr && judge_->RefusedWithin(handed_out_ + 1)) {
    refused_before_ = true;
    return 0;
  }
  std::size_t filled = 0;
  try {
    while (filled < size && shortfall_ == nullptr) {
      filled += InflateSome(out + filled, size - filled);
      if (some && filled != 0) break;
    }
  } catch (...) {
    JudgeFailureAt(judge_ != nullptr ? judge_->WholeStream() : 0);
    throw;
  }
  handed_out_ += filled;
  return filled;
}

void IdatInflater::FailShort() {
  if (judge_ != nullptr) {
    judge_->RuleUpTo(refused_before_ ? handed_out_ + 1 : judge_->WholeStream(), !refused_before_);
  }
  if (shortfall_ == nullptr) throw InternalError("png: no shortfall to fail with");
  throw RasterError(FailureKind::Corrupt, shortfall_);
}

void IdatInflater::JudgeFailureAt(std::uint64_t needed) {
  if (judge_ != nullptr) judge_->RuleUpTo(needed, true);
}

void IdatInflater::ExpectEnd() {
  try {
    ExpectStreamEnd();
  } catch (...) {
    JudgeFailureAt(judge_ != nullptr ? judge_->WholeStream() : 0);
    throw;
  }
  if (judge_ != nullptr) judge_->RuleUpTo(judge_->WholeStream(), false);
}

void IdatInflater::ExpectStreamEnd() {
  if (!pieces_.Empty()) throw RasterError(FailureKind::Corrupt, "png: too much image data");
  const std::span<std::uint8_t> scratch = pieces_.Scratch();
  while (!ended_) {
    // With its input used up zlib may still hold the rest of a match it
    // had no room for: more image data, in a stream cut short.
    const bool had_input = HaveInput();
    std::size_t produced = 0;
    const ZlibInflater::Step step = Step(scratch.data(), scratch.size(), produced);
    if (had_input && step == ZlibInflater::Step::kBad)
      throw RasterError(FailureKind::Corrupt, "png: bad zlib data");
    if (produced != 0) throw RasterError(FailureKind::Corrupt, "png: too much image data");
    if (!had_input) throw RasterError(FailureKind::Corrupt, "png: unterminated image data");
    ended_ = step == ZlibInflater::Step::kEnd;
  }
  input_.Finish();
}

ZlibInflater::Step IdatInflater::Step(std::uint8_t* out, std::size_t room, std::size_t& produced) {
  if (judge_ != nullptr && zs_.OnIsal() && judge_->WantsZlib()) {
    on_zlib_ = true;  // the judge knows
    if (!zs_.GoOverToZlib()) {
      produced = 0;
      return ZlibInflater::Step::kBad;
    }
  }
  const ZlibInflater::Step step = zs_.Inflate(out, room, produced);
  NoteWhereTheRowsAre();
  return step;
}

void IdatInflater::NoteWhereTheRowsAre() {
  if (zs_.OnIsal()) began_on_isal_ = true;
  if (judge_ == nullptr || on_zlib_ || !zs_.OnZlib()) return;
  on_zlib_ = true;
  judge_->OnZlib();
}

PathsTaken::Rows IdatInflater::RowsFrom() const {
  if (!began_on_isal_) return PathsTaken::Rows::kZlib;
  return zs_.OnIsal() ? PathsTaken::Rows::kIsal : PathsTaken::Rows::kIsalThenZlib;
}

PathsTaken::Verdict IdatInflater::VerdictFrom() const {
  if (vouched_ && zs_.OnIsal()) return PathsTaken::Verdict::kWalk;
  if (judge_ == nullptr || !zs_.OnIsal()) return PathsTaken::Verdict::kNone;
  return judge_->Verdict();
}

// Adam7 rows go to the sink as the last pass completes them. Pass 7 holds
// every odd row whole, in order; an even row is whole once pass 6 has given
// its odd columns, and passes 1 to 5 give its even columns. So the even
// columns of the even rows, a quarter of the image, are kept as pixels, and
// pass 6 is inflated twice: once on the way to pass 7, where only its
// filter types are checked (so that every fault is met in the stream's
// order, as a whole decode meets it), and again beside pass 7 from a second
// inflater of its own, a row of it before each row of pass 7. That costs a
// quarter of the image's inflate time more than holding pass 6 too, and
// halves what is held: at 64 MP, 64 MiB instead of 128. The second
// inflater only gives again bytes the first has already taken, so the
// first one's verdict covers them.
class InterlacedRows {
 public:
  InterlacedRows(const CheckedPng::Image& image, IdatInflater& inflater)
      : image_(image),
        header_(image.header),
        convert_(ChooseConverter(image.header, image.rules)),
        unfilter_(UnfilterFor(image)),
        inflater_(inflater),
        even_(TBitmap::ForOverwrite(static_cast<std::int32_t>(PassExtent(header_.width, 0, 2)),
                                    static_cast<std::int32_t>(PassExtent(header_.height, 0, 2)))) {
    const std::size_t stride = static_cast<std::size_t>(RowBytes(header_, header_.width)) + 1;
    rows_.resize(static_cast<std::size_t>(CheckedMul(2, stride)));
    // Pass 6 has every second pixel of a row, the widest of the passes
    // that are not converted straight into the row.
    pass_pixels_.resize(PassExtent(header_.width, 0, 2));
  }

  // Every row to the writer, and the stream's end; false where the sink
  // stopped the pass.
  bool WriteTo(RowWriter& writer) {
    for (std::size_t p = 0; p < 5; ++p) KeepPass(kAdam7[p]);
    CheckPass6();
    const Pass& sixth = kAdam7[5];
    const std::uint32_t sixth_width = PassExtent(header_.width, sixth.x0, sixth.dx);
    std::optional<PassReader> again;
    if (sixth_width != 0) {
      again.emplace(image_, sixth_width);
      again->SkipTo(PassStart(5));
    }
    const std::size_t odd_bytes = static_cast<std::size_t>(RowBytes(header_, header_.width));
    std::uint8_t* odd = rows_.data();
    std::uint8_t* odd_above = odd + odd_bytes + 1;
    std::memset(odd_above, 0, odd_bytes + 1);
    for (std::uint32_t y = 0; y < header_.height; ++y) {
      if (y % 2 == 1) inflater_.ReadRow(odd, odd_bytes + 1);
      const std::uint8_t* sixth_row = nullptr;
      if (y % 2 == 1) consumed_ += odd_bytes + 1;
      try {
        if (y % 2 == 0 && again) sixth_row = again->NextRow();
        TPixel* const out = writer.Next();
        if (out == nullptr) return false;
        if (y % 2 == 1) {
          if (odd[0] != 0) unfilter_(odd[0], odd + 1, odd_above + 1, odd_bytes);
          convert_(odd + 1, out, header_.width, image_.rules);
          std::swap(odd, odd_above);
          continue;
        }
        const TPixel* kept = even_.Row(static_cast<std::int32_t>(y / 2));
        for (std::uint32_t x = 0, k = 0; x < header_.width; x += 2, ++k) out[x] = kept[k];
        if (sixth_row == nullptr) continue;
        convert_(sixth_row, pass_pixels_.data(), sixth_width, image_.rules);
        for (std::uint32_t k = 0; k < sixth_width; ++k) out[std::size_t{k} * 2 + 1] = pass_pixels_[k];
      } catch (...) {
        inflater_.JudgeFailureAt(consumed_);
        throw;
      }
    }
    inflater_.ExpectEnd();
    return true;
  }

 private:
  // One pass's rows one after the other, unfiltered, from an inflater of
  // its own over the same image data, once SkipTo has brought it there.
  class PassReader {
   public:
    PassReader(const CheckedPng::Image& image, std::uint32_t width)
        : inflater_(ImageData(image), image.tuning.inflater),
          unfilter_(UnfilterFor(image)),
          row_bytes_(static_cast<std::size_t>(RowBytes(image.header, width))),
          rows_(static_cast<std::size_t>(CheckedMul(2, row_bytes_ + 1))) {}

    // Passes over the filtered image's first `bytes`.
    void SkipTo(std::uint64_t bytes) {
      const std::span<std::uint8_t> scratch(rows_);
      while (bytes > 0) {
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), bytes));
        if (inflater_.Fill(scratch.data(), room) < room) inflater_.FailShort();
        bytes -= room;
      }
      std::fill(rows_.begin(), rows_.end(), std::uint8_t{0});
    }

    // The next row's samples.
    const std::uint8_t* NextRow() {
      std::uint8_t* const row = rows_.data() + (current_ ? row_bytes_ + 1 : 0);
      const std::uint8_t* const above = rows_.data() + (current_ ? 0 : row_bytes_ + 1);
      current_ = !current_;
      inflater_.ReadRow(row, row_bytes_ + 1);
      if (row[0] != 0) unfilter_(row[0], row + 1, above + 1, row_bytes_);
      return row + 1;
    }

   private:
    IdatInflater inflater_;
    RowUnfilter unfilter_;
    std::size_t row_bytes_;
    std::vector<std::uint8_t> rows_;  // two rows, alternating
    bool current_ = false;
  };

  // Where pass `index` starts in the filtered image.
  std::uint64_t PassStart(std::size_t index) const {
    std::uint64_t start = 0;
    for (std::size_t p = 0; p < index; ++p) start += PassBytes(kAdam7[p]);
    return start;
  }

  std::uint64_t PassBytes(const Pass& pass) const {
    const std::uint32_t width = PassExtent(header_.width, pass.x0, pass.dx);
    const std::uint32_t rows = PassExtent(header_.height, pass.y0, pass.dy);
    if (width == 0 || rows == 0) return 0;
    return std::uint64_t{rows} * (RowBytes(header_, width) + 1);
  }

  // A pass of the even rows' even columns into `even_`.
  void KeepPass(const Pass& pass) {
    const std::uint32_t width = PassExtent(header_.width, pass.x0, pass.dx);
    const std::uint32_t rows = PassExtent(header_.height, pass.y0, pass.dy);
    if (width == 0 || rows == 0) return;
    const auto row_bytes = static_cast<std::size_t>(RowBytes(header_, width));
    std::uint8_t* current = rows_.data();
    std::uint8_t* previous = rows_.data() + row_bytes + 1;
    std::memset(previous, 0, row_bytes + 1);
    const std::size_t step = pass.dx / 2;
    for (std::uint32_t i = 0; i < rows; ++i) {
      inflater_.ReadRow(current, row_bytes + 1);
      consumed_ += row_bytes + 1;
      try {
        if (current[0] != 0) unfilter_(current[0], current + 1, previous + 1, row_bytes);
        convert_(current + 1, pass_pixels_.data(), width, image_.rules);
      } catch (...) {
        inflater_.JudgeFailureAt(consumed_);
        throw;
      }
      TPixel* out = even_.Row(static_cast<std::int32_t>((pass.y0 + i * pass.dy) / 2)) + pass.x0 / 2;
      for (std::uint32_t x = 0; x < width; ++x) out[std::size_t{x} * step] = pass_pixels_[x];
      std::swap(current, previous);
    }
  }

  // Pass 6 on the way to pass 7: its pixels are read again beside pass 7.
  void CheckPass6() {
    const Pass& pass = kAdam7[5];
    const std::uint32_t width = PassExtent(header_.width, pass.x0, pass.dx);
    const std::uint32_t rows = PassExtent(header_.height, pass.y0, pass.dy);
    if (width == 0 || rows == 0) return;
    const auto row_bytes = static_cast<std::size_t>(RowBytes(header_, width));
    for (std::uint32_t i = 0; i < rows; ++i) {
      inflater_.ReadRow(rows_.data(), row_bytes + 1);
      consumed_ += row_bytes + 1;
      if (rows_[0] > kLastFilterType) {
        inflater_.JudgeFailureAt(consumed_);
        throw RasterError(FailureKind::Corrupt, "png: bad filter");
      }
    }
  }

  static constexpr std::uint8_t kLastFilterType = 4;  // Paeth

  const CheckedPng::Image& image_;
  const Header& header_;
  const RowConverter convert_;
  const RowUnfilter unfilter_;
  IdatInflater& inflater_;
  // Of each even row, its even columns.
  TBitmap even_;
  std::vector<std::uint8_t> rows_;  // the current and the previous scanline
  std::vector<TPixel> pass_pixels_;
  std::uint64_t consumed_ = 0;  // of the filtered image, by `inflater_`
};

// A batch of filtered rows as the inflater filled it: `got` bytes from
// `bytes` on, fewer than asked only where the stream fell short.
struct FilledBatch {
  std::uint8_t* bytes = nullptr;
  std::size_t got = 0;
};

// The rows inflated on their own thread straight into place, two batches
// alternating so that the row above the first of a batch is still at hand.
// Rows split from their first batch on never need them.
class InPlaceBatches {
 public:
  InPlaceBatches(IdatInflater& inflater, const RowLayout& layout)
      : inflater_(inflater), batch_bytes_(layout.batch_bytes) {}

  FilledBatch Fill(std::size_t size) {
    if (buffers_.empty()) {
      buffers_.resize(static_cast<std::size_t>(CheckedMul(2, batch_bytes_)));
      batch_ = buffers_.data();
      other_ = buffers_.data() + batch_bytes_;
    }
    return {batch_, inflater_.Fill(batch_, size)};
  }
  // The batch last filled holds the row above the next one; the one before
  // it is free.
  void Done() { std::swap(batch_, other_); }

 private:
  IdatInflater& inflater_;
  std::size_t batch_bytes_;
  std::vector<std::uint8_t> buffers_;
  std::uint8_t* batch_ = nullptr;
  std::uint8_t* other_ = nullptr;
};

// The rows inflated on a helper of their own, a few batches ahead of the
// thread that unfilters and converts them, through a ring of filtered
// batches. The helper makes the very Fill calls the rows make on one
// thread, in order, and stops after one that falls short or fails; every
// other call on the inflater (FailShort, JudgeFailureAt, ExpectEnd) stays
// with the rows' thread, made once the helper has stopped. So the judge
// hears what it hears on one thread, and the rows fail as they do there: a
// failure of Fill comes out of the batch it would have filled, after every
// batch before it. Where the rows fail first or the sink stops the pass,
// the batches inflated ahead are never looked at, which changes no
// verdict: zlib's refusal counts only before the bytes the rows needed.
class InflatedBatches {
 public:
  // Three batches for the helper to fill while the rows' thread holds the
  // one it unfilters and the one above it.
  static constexpr std::uint64_t kSlots = 5;

  // From batch `first` on; the ones before it came in place.
  InflatedBatches(IdatInflater& inflater, const RowLayout& layout, std::uint32_t height,
                  std::uint64_t first)
      : inflater_(inflater),
        layout_(layout),
        height_(height),
        filled_(first),
        taken_(first),
        released_(first) {}
  ~InflatedBatches() { Stop(); }
  InflatedBatches(const InflatedBatches&) = delete;
  InflatedBatches& operator=(const InflatedBatches&) = delete;

  // Whether the ring and the helper could be had; where not, nothing has
  // touched the inflater.
  [[nodiscard]] bool Start() {
    const std::uint64_t bytes = CheckedMul(kSlots, layout_.batch_bytes);
    if (!HelperMayTake(CheckedAdd(bytes, kHelperStackBytes))) return false;
    try {
      ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (thread_.Start([this] { Inflate(); })) return true;
    ring_.reset();
    return false;
  }

  // The next batch, of `size` bytes where the stream holds them; rethrows
  // what its Fill threw.
  FilledBatch Fill(std::size_t size) {
    std::unique_lock lock(lock_);
    filled_cv_.wait(lock, [&] { return filled_ > taken_; });
    const std::uint64_t index = taken_++;
    const bool failed = failure_ && index + 1 == filled_;
    const std::size_t got = got_[index % kSlots];
    lock.unlock();
    if (failed) {
      Stop();
      std::rethrow_exception(failure_);
    }
    if (size != SizeOf(index)) throw InternalError("png: batch of another size");
    return {Slot(index), got};
  }

  // The batch last taken holds the row above the next one; the one before
  // it goes back to the helper.
  void Done() {
    {
      const std::lock_guard hold(lock_);
      released_ = taken_ - 1;
    }
    freed_cv_.notify_one();
  }

  // Stops the helper, which may be inflating a batch nobody will take:
  // every call on the inflater from now on is the caller's.
  void Stop() noexcept {
    if (!thread_.Running()) return;
    {
      const std::lock_guard hold(lock_);
      stopping_ = true;
    }
    freed_cv_.notify_one();
    thread_.Join();
  }

 private:
  std::size_t SizeOf(std::uint64_t index) const {
    const std::uint64_t y = index * layout_.batch_rows;
    return static_cast<std::size_t>(std::min<std::uint64_t>(layout_.batch_rows, height_ - y)) *
           layout_.stride;
  }

  std::uint8_t* Slot(std::uint64_t index) const {
    return ring_.get() + static_cast<std::size_t>(index % kSlots) * layout_.batch_bytes;
  }

  void Inflate() noexcept {
    const std::uint64_t batches =
        (std::uint64_t{height_} + layout_.batch_rows - 1) / layout_.batch_rows;
    for (std::uint64_t index = filled_; index < batches; ++index) {
      {
        std::unique_lock lock(lock_);
        freed_cv_.wait(lock, [&] { return stopping_ || index - released_ < kSlots; });
        if (stopping_) return;
      }
      const std::size_t size = SizeOf(index);
      std::size_t got = 0;
      std::exception_ptr failure;
      try {
        got = inflater_.Fill(Slot(index), size);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard hold(lock_);
        got_[index % kSlots] = got;
        failure_ = failure;
        filled_ = index + 1;
      }
      filled_cv_.notify_one();
      if (failure || got < size) return;
    }
  }

  IdatInflater& inflater_;
  const RowLayout layout_;
  const std::uint32_t height_;
  std::unique_ptr<std::uint8_t[]> ring_;

  // Batches filled, taken and given back, counted from the image's first,
  // what each filled slot got, the failure of the last one filled, and
  // whether the helper is to stop: all under `lock_`. The helper waits on
  // `freed_cv_` for a free slot, the rows' thread on `filled_cv_` for a
  // batch.
  std::mutex lock_;
  std::condition_variable filled_cv_;
  std::condition_variable freed_cv_;
  std::uint64_t filled_;
  std::uint64_t taken_;
  std::uint64_t released_;
  std::array<std::size_t, kSlots> got_{};
  std::exception_ptr failure_;
  bool stopping_ = false;

  HelperThread thread_;  // last: it stops before anything above goes
};

// Four threads at once: the inflate, the judging, the rows and whatever
// consumes them; below the helpers' size a thread costs more than it saves.
bool SplitPays(const CheckedPng::Image& image) {
  const Tuning& tuning = image.tuning;
  return tuning.split_rows && !image.header.interlaced &&
         std::uint64_t{image.header.width} * image.header.height >= tuning.helper_from_pixels;
}

// Every row to the writer, and the stream's end; false where the sink
// stopped the pass. A row that fails needed the first `needed` bytes of the
// filtered image, which the inflater weighs zlib's refusal against.
//
// The rows are inflated on this thread until the tuning and the sink let
// them hurry, and from that batch on by a helper where it can be had.
bool WriteRows(const CheckedPng::Image& image, const RowLayout& layout, IdatInflater& inflater,
               RowWriter& writer) {
  const Header& h = image.header;
  const RowConverter convert = ChooseConverter(h, image.rules);
  const RowUnfilter unfilter = UnfilterFor(image);
  const std::size_t stride = layout.stride;
  PathsTaken* const paths = image.tuning.paths;
  InPlaceBatches in_place(inflater, layout);
  std::optional<InflatedBatches> split;
  bool may_split = SplitPays(image);
  // Every call on the inflater but Fill is this thread's.
  const auto own_inflater = [&split] {
    if (split) split->Stop();
  };
  // Above the first row, zeros.
  const std::vector<std::uint8_t> zero_row(stride);
  const std::uint8_t* above = zero_row.data();
  std::uint64_t index = 0;
  for (std::uint32_t y = 0; y < h.height; ++index) {
    if (may_split && writer.RowsMayHurry()) {
      may_split = false;
      if (!split.emplace(inflater, layout, h.height, index).Start()) {
        split.reset();
      } else if (paths != nullptr) {
        ++paths->helper_threads;
      }
    }
    const std::size_t count = std::min<std::size_t>(layout.batch_rows, h.height - y);
    const FilledBatch batch = split ? split->Fill(count * stride) : in_place.Fill(count * stride);
    const std::size_t whole_rows = batch.got / stride;
    std::uint64_t needed = 0;
    try {
      for (std::size_t r = 0; r < whole_rows; ++r) {
        needed = (std::uint64_t{y} + r + 1) * stride;
        std::uint8_t* row = batch.bytes + r * stride;
        // Filter 0 leaves the row as it is; in a tall narrow image the call
        // alone would cost as much as the row.
        if (row[0] != 0) unfilter(row[0], row + 1, above + 1, layout.row_bytes);
        TPixel* const out = writer.Next();
        if (out == nullptr) return false;
        convert(row + 1, out, h.width, image.rules);
        above = row;
      }
    } catch (...) {
      own_inflater();
      inflater.JudgeFailureAt(needed);
      throw;
    }
    if (batch.got < count * stride) {
      own_inflater();
      inflater.FailShort();
    }
    y += static_cast<std::uint32_t>(count);
    if (split) {
      split->Done();
    } else {
      in_place.Done();
    }
  }
  own_inflater();
  inflater.ExpectEnd();
  if (paths != nullptr) paths->png_rows_split = split.has_value();
  return true;
}

// With a judge, the last rows are not handed over until zlib has accepted
// the whole stream. A pass the sink stops leaves the judge judging, for the
// pass that follows.
void StreamRows(const CheckedPng::Image& image, IdatInflater& inflater, RowSink& sink) {
  const Header& h = image.header;
  const RowLayout layout = LayoutOf(h);
  RowWriter writer(sink, static_cast<std::int32_t>(h.width), static_cast<std::int32_t>(h.height));
  if (h.interlaced) {
    if (!InterlacedRows(image, inflater).WriteTo(writer)) return;
    if (PathsTaken* const paths = image.tuning.paths) paths->png_rows_split = false;
  } else if (!WriteRows(image, layout, inflater, writer)) {
    return;
  }
  if (PathsTaken* const paths = image.tuning.paths) {
    paths->png_rows = inflater.RowsFrom();
    paths->png_verdict = inflater.VerdictFrom();
  }
  writer.Finish();
}

// ---- the bottom-left pixel --------------------------------------------------

// The filtered image as one byte stream, inflated into a reused piece and
// never past its end, so that ExpectEnd sees any excess as the decoding does.
class FilteredBytes {
 public:
  // `stop`, where given, ends the reading once set: Take and Skip then
  // say false.
  FilteredBytes(IdatInflater& inflater, std::uint64_t total, const std::atomic<bool>* stop)
      : inflater_(inflater), left_(total), piece_(kBatchBytes), stop_(stop) {}

  [[nodiscard]] bool Take(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const std::size_t got = Reach(n);
      if (got == 0) return false;
      std::memcpy(out, piece_.data() + begin_, got);
      begin_ += got;
      out += got;
      n -= got;
    }
    return true;
  }

  [[nodiscard]] bool Skip(std::uint64_t n) {
    while (n > 0) {
      const std::size_t got = Reach(n);
      if (got == 0) return false;
      begin_ += got;
      n -= got;
    }
    return true;
  }

 private:
  // How many of the next `wanted` bytes the piece holds: at least one, or
  // none once stopped.
  std::size_t Reach(std::uint64_t wanted) {
    if (begin_ == end_ && !Refill()) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, end_ - begin_));
  }

  bool Refill() {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return false;
    // What came before the stream fell short is used up; now it fails.
    if (short_) inflater_.FailShort();
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), left_));
    if (room == 0) throw InternalError("png: read past the filtered image");
    begin_ = 0;
    end_ = inflater_.Fill(piece_.data(), room);
    left_ -= end_;
    short_ = end_ < room;
    if (end_ == 0) inflater_.FailShort();
    return true;
  }

  IdatInflater& inflater_;
  std::uint64_t left_;
  std::vector<std::uint8_t> piece_;  // [begin_, end_) is not yet read
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool short_ = false;  // the stream fell short of the last Fill
  const std::atomic<bool>* stop_;
};

// The pass whose last row holds the image's bottom-left pixel in its first
// column: each of passes 1, 3, 5 and 7 starts at column 0 and holds the rows
// of one residue of y.
const Pass& PassOfBottomLeft(const Header& h) {
  if (!h.interlaced) return kWholeImage;
  const std::uint32_t y = h.height - 1;
  if (y % 2 == 1) return kAdam7[6];
  if (y % 4 == 2) return kAdam7[4];
  if (y % 8 == 4) return kAdam7[2];
  return kAdam7[0];
}

bool WalkVouchesFirst(const CheckedPng::Image& image);

// `judge` is null where judging does not pay or could not start. Without
// one, a PNG in memory still has its rows from ISA-L where the walk, run
// first on this thread, vouches for the stream: a mark, or a small origin.
void DecodeImage(const CheckedPng::Image& image, RowSink& sink, IdatJudge* judge) {
  if (judge == nullptr && WalkVouchesFirst(image)) {
    IdatInflater inflater(ImageData(image), Inflater::kIsal);
    inflater.VouchedByWalk();
    StreamRows(image, inflater, sink);
    return;
  }
  // The rows are ISA-L's only while zlib judges them; ISA-L gives zlib's
  // bytes for every stream zlib accepts. Once the judge has handed the
  // stream to zlib, the rows are zlib's alone.
  if (judge != nullptr && judge->RowsOnZlib()) judge = nullptr;
  IdatInflater inflater(ImageData(image), Inflater::kZlib, judge);
  StreamRows(image, inflater, sink);
}

std::unique_ptr<IdatJudge> JudgeFor(const CheckedPng::Image& image) { return StartJudge(image); }

// A pixel at x = 0 has only zeros on its left, so its bytes depend on the
// same first bytes of the row above alone (Sub adds 0, Average half of the
// byte above, Paeth picks the byte above). Every scanline is still inflated
// and its filter type checked, as the decoding does, but of each only the
// filter byte and the first pixel's bytes are kept.
std::optional<TPixel> FindBottomLeftPixel(const CheckedPng::Image& image,
                                          const std::atomic<bool>* stop) {
  const Header& h = image.header;
  const std::size_t bpp = BytesPerPixel(h);
  const RowUnfilter unfilter = ChooseRowUnfilter(bpp, UnfilterPath::kPortable);
  const Pass& wanted = PassOfBottomLeft(h);
  IdatInflater inflater(ImageData(image), image.tuning.inflater);
  FilteredBytes bytes(inflater, FilteredSize(h), stop);

  // A filter byte and at most 8 sample bytes each.
  std::array<std::uint8_t, 9> above{}, row{}, bottom_left{};
  const std::span<const Pass> passes =
      h.interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(&kWholeImage, 1);
  for (const Pass& pass : passes) {
    const std::uint32_t width = PassExtent(h.width, pass.x0, pass.dx);
    const std::uint32_t rows = PassExtent(h.height, pass.y0, pass.dy);
    if (width == 0 || rows == 0) continue;
    const std::uint64_t row_bytes = RowBytes(h, width);
    const std::size_t head = std::min<std::size_t>(bpp, static_cast<std::size_t>(row_bytes));
    above.fill(0);
    for (std::uint32_t i = 0; i < rows; ++i) {
      if (!bytes.Take(row.data(), 1 + head) || !bytes.Skip(row_bytes - head)) return std::nullopt;
      if (row[0] != 0) unfilter(row[0], row.data() + 1, above.data() + 1, head);
      above = row;
    }
    if (&pass == &wanted) bottom_left = above;
  }
  inflater.ExpectEnd();

  TPixel pixel{};
  ChooseConverter(h, image.rules)(bottom_left.data() + 1, &pixel, 1, image.rules);
  return pixel;
}

// This pass only looks ahead: the decoding that follows or runs beside it
// judges the data, so it may run on the lenient inflater.
std::optional<TPixel> BottomLeftPixelOf(const CheckedPng::Image& image,
                                        const std::atomic<bool>* stop = nullptr) {
  return FindBottomLeftPixel(image, stop);
}

// Decoders let std::bad_alloc from their own buffers pass; the loader
// fails with it as with any other failure.
template <typename Step>
auto FailingAsTheLoader(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw RasterError(FailureKind::OutOfMemory, "out of memory");
  }
}

// The loader's rule for a pixel of alpha 0.
TPixel Loaded(TPixel pixel) { return pixel.A == 0 ? TPixel{0, 0, 0, 0} : pixel; }

}  // namespace

void PngBytes::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (in_memory()) {
    ByteReader in(data_);
    in.seek(offset);
    const Bytes got = in.take(out.size());
    std::copy(got.begin(), got.end(), out.begin());
    return;
  }
  if (offset > size_) throw RasterError(FailureKind::Truncated, "truncated");
  RequireBytes(out.size(), size_ - offset);
  file_->ReadAt(offset, out);
}

void PngBytes::CheckUnchanged() const {
  if (!in_memory() && !file_->UnchangedSinceOpen())
    throw RasterError(FailureKind::InputOutput, "png: file changed");
}


CheckedPng::Image::~Image() = default;

CheckedPng::CheckedPng(PngBytes bytes, const Limits& limits)
    : image_(FailingAsTheLoader([&] { return ReadUpToPixels(bytes, limits); })) {}
CheckedPng::~CheckedPng() = default;
CheckedPng::CheckedPng(CheckedPng&&) noexcept = default;
CheckedPng& CheckedPng::operator=(CheckedPng&&) noexcept = default;

std::uint64_t CheckedPng::pixels() const {
  return std::uint64_t{image_->header.width} * image_->header.height;
}

std::int32_t CheckedPng::width() const {
  return static_cast<std::int32_t>(image_->header.width);
}
std::int32_t CheckedPng::height() const {
  return static_cast<std::int32_t>(image_->header.height);
}

bool CheckedPng::interlaced() const { return image_->header.interlaced; }

TPixel CheckedPng::BottomLeftPixel() {
  return FailingAsTheLoader([&] {
    if (!image_->judge) image_->judge = JudgeFor(*image_);
    return Loaded(*BottomLeftPixelOf(*image_));
  });
}

std::optional<TPixel> CheckedPng::BottomLeftPixelUnlessStopped(
    const std::atomic<bool>& stop) const {
  return FailingAsTheLoader([&]() -> std::optional<TPixel> {
    const std::optional<TPixel> pixel = BottomLeftPixelOf(*image_, &stop);
    if (!pixel) return std::nullopt;
    return Loaded(*pixel);
  });
}

void CheckedPng::DecodeRows(RowSink& sink) {
  FailingAsTheLoader([&] {
    // A pass that failed part-way stopped its judge there; nothing stopped
    // the judge of a pass that was only given up.
    if (!image_->judge || !image_->judge->CoversWholeStream())
      image_->judge = JudgeFor(*image_);
    LoadedRows loaded(sink, false);
    DecodeImage(*image_, loaded, image_->judge.get());
    loaded.CheckComplete();
  });
}

namespace {

// Without a judge beside them the rows of a PNG in memory still pay to come
// from ISA-L where the walk vouches for the whole stream first: on a
// 500 x 500 RGBA logo the walk and ISA-L's inflate take 2.3 ms together,
// zlib's inflate 2.7. A stream the walk gives up on, or data it cannot
// read, is zlib's from its first byte, which meets any fault at its place.
bool WalkVouchesFirst(const CheckedPng::Image& image) {
  if (image.tuning.inflater != Inflater::kIsal || !LenientRunsOnIsal() ||
      !image.bytes.in_memory())
    return false;
  IdatCursor walked = ImageData(image);
  const std::atomic<bool> never_stopped{false};
  const std::uint64_t size = FilteredSize(image.header);
  try {
    return VouchedDeflateSize(walked, size, never_stopped) == size;
  } catch (const RasterError&) {
    return false;
  }
}

}  // namespace

void DecodePng(Bytes data, const Limits& limits, RowSink& sink) {
  const std::unique_ptr<CheckedPng::Image> image = ReadUpToPixels(PngBytes(data), limits);
  image->judge = JudgeFor(*image);
  DecodeImage(*image, sink, image->judge.get());
}

TPixel PngBottomLeftPixel(Bytes data, const Limits& limits) {
  return *BottomLeftPixelOf(*ReadUpToPixels(PngBytes(data), limits));
}

bool StartsWithPngSignature(Bytes d) {
  return d.size() >= kSignature.size() &&
         std::equal(kSignature.begin(), kSignature.end(), d.begin());
}

int ScorePng(Bytes d) { return StartsWithPngSignature(d) ? 2 : 0; }

}  // namespace qim

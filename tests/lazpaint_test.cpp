#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

// The files under fixtures/lazpaint are built byte by byte by
// make_fixtures.py there; each NAME.rgba holds the pixels chosen for it.

namespace qim {
namespace {

using namespace test;

Data LzpFixture(const std::string& name) { return ReadFile(Fixture("lazpaint/" + name)); }

TBitmap Decode(const Data& data) { return DecodeImageData("picture.lzp", data); }

::testing::AssertionResult RefusedAs(const Data& data, FailureKind kind, const char* reason,
                                     const Limits& limits = {}) {
  return FailsWith([&] { (void)DecodeImageData("picture.lzp", data, limits); }, kind, reason);
}

bool Loads(const Data& data) { return LoadOutcomeOf("picture.lzp", data).loaded; }

FormatCase Chosen(const std::string& name, std::int32_t width, std::int32_t height) {
  return Decodes(name, FromFixture("lazpaint/" + name + ".lzp"),
                 Reference("lazpaint/" + name + ".rgba", width, height));
}

class LazPaintConformance : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LazPaintConformance, MatchesChosenPixels) { ExpectDecodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LazPaintConformance,
    ::testing::Values(Chosen("zstream", 2, 2), Chosen("zstream_bottom_up", 2, 2),
                      Chosen("zstream_zlib_header", 2, 2), Chosen("zstream_rect", 4, 3),
                      Chosen("zstream_thumbnail", 2, 2), Chosen("rle", 2, 2),
                      Chosen("rle_thumbnail", 2, 2), Chosen("rle_flag01", 2, 2),
                      Chosen("rle_flag02", 2, 2), Chosen("rle_flag04", 2, 2),
                      Chosen("rle_flag05", 2, 2), Chosen("rle_flag06", 2, 2),
                      Chosen("rle_flag08", 2, 2), Chosen("rle_transparent", 2, 2),
                      Chosen("rle_palette", 3, 2)),
    ParamName{});

// The red stream of rle_codes.lzp strings together the published unpacking
// examples; green copies red, and blue is one long run of 5A.
TEST(LazPaintRle, EveryCodeUnpacksAsPublished) {
  Data red;
  auto run = [&](std::uint8_t v, std::size_t n) { red.insert(red.end(), n, v); };
  red.insert(red.end(), {0x81, 0x83});  // E2 9A, from the starting value 80
  run(0xFF, 7), run(0xFE, 6);           // 07 FF 06 FE
  run(0x00, 4), run(0xFF, 4);           // 63 73
  run(0xFF, 67), run(0x00, 67);         // 40 03 FF C0 00
  for (std::uint8_t v = 1; v <= 4; ++v) run(v, 4);
  for (std::uint8_t v = 1; v <= 4; ++v) run(v, 2);            // 42 FF 01 02 03 04 55 01 02 03 04
  red.insert(red.end(), {0x20, 0x22, 0x25});                  // C3 20 AB
  for (std::uint8_t v = 0; v <= 0x0F; ++v) red.push_back(v);  // D0 00 99 .. 90
  red.insert(red.end(), {0x10, 0x11, 0x12});                  // E3 99 90
  run(0x33, 5), run(0x44, 5);                                 // 00 00 05 33, 80 44
  for (std::uint8_t v = 0; v < 64; ++v) red.push_back(v);     // 81 00 ...

  const TBitmap b = Decode(LzpFixture("rle_codes.lzp"));
  ASSERT_EQ(b.Width(), static_cast<std::int32_t>(red.size()));
  ASSERT_EQ(b.Height(), 1);
  for (std::int32_t x = 0; x < b.Width(); ++x)
    ASSERT_EQ(b.At(x, 0), (TPixel{0x5A, red[std::size_t(x)], red[std::size_t(x)], 255})) << "at " << x;
}

std::vector<std::uint8_t> Le32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)};
}

FormatCase Reject(const std::string& name, const std::string& fixture, std::vector<Patch> patches,
                  FailureKind kind, const char* reason) {
  return Refused(name, FromFixture("lazpaint/" + fixture, std::move(patches)), kind, reason);
}

class LazPaintReject : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LazPaintReject, FailsWithReason) { ExpectRefused(GetParam()); }

// Offsets: header fields at 8 + 4k; the flat image at 48 (width, height,
// caption length). rle.lzp: flags at 60, alpha stream size at 61 and its
// bytes 84 FF 80 00 FF E0 at 65, red stream size at 71. zstream.lzp:
// rectangle at 60..75, line order 76, chunk count 80, first chunk at 84.
INSTANTIATE_TEST_SUITE_P(
    Cases, LazPaintReject,
    ::testing::Values(
        Reject("Magic", "rle.lzp", {{0, {'l'}}}, FailureKind::Corrupt, "lazpaint: bad header"),
        Reject("FirstZero", "rle.lzp", {{8, Le32(1)}}, FailureKind::Corrupt,
               "lazpaint: bad header"),
        Reject("HeaderTooSmall", "rle.lzp", {{12, Le32(44)}}, FailureKind::Corrupt,
               "lazpaint: bad header"),
        Reject("HeaderPastEnd", "rle.lzp", {{12, Le32(99)}}, FailureKind::Truncated, "truncated"),
        Reject("ZeroWidth", "rle.lzp", {{16, Le32(0)}, {48, Le32(0)}}, FailureKind::Corrupt,
               "lazpaint: bad size"),
        Reject("NegativeHeight", "rle.lzp", {{20, Le32(-2)}, {52, Le32(-2)}}, FailureKind::Corrupt,
               "lazpaint: bad size"),
        Reject("FlatInsideHeader", "rle.lzp", {{28, Le32(47)}}, FailureKind::Corrupt,
               "lazpaint: bad offset"),
        Reject("FlatAtEnd", "rle.lzp", {{28, Le32(98)}}, FailureKind::Truncated, "truncated"),
        Reject("Compression3", "rle.lzp", {{36, Le32(3)}}, FailureKind::Unsupported,
               "lazpaint: unsupported compression"),
        Reject("ThumbnailFlagOnly", "rle.lzp", {{36, Le32(0x100)}}, FailureKind::Unsupported,
               "lazpaint: unsupported compression"),
        Reject("FlatWidthDiffers", "rle.lzp", {{48, Le32(3)}}, FailureKind::Corrupt,
               "lazpaint: size mismatch"),
        Reject("NegativeCaption", "rle.lzp", {{56, Le32(-1)}}, FailureKind::Corrupt,
               "lazpaint: bad caption"),
        Reject("CaptionPastEnd", "rle.lzp", {{56, Le32(64)}}, FailureKind::Truncated, "truncated"),
        Reject("ReservedC1", "rle.lzp", {{65, {0xC1}}}, FailureKind::Corrupt,
               "lazpaint: reserved rle code"),
        Reject("ReservedC2", "rle.lzp", {{65, {0xC2}}}, FailureKind::Corrupt,
               "lazpaint: reserved rle code"),
        Reject("ReservedE1", "rle.lzp", {{65, {0xE1}}}, FailureKind::Corrupt,
               "lazpaint: reserved rle code"),
        Reject("AlphaOverrun", "rle.lzp", {{65, {0x85}}}, FailureKind::Corrupt,
               "lazpaint: rle stream overrun"),
        Reject("RepeatOverrun", "rle.lzp", {{65, {0x05, 0xFF, 0xE0}}}, FailureKind::Corrupt,
               "lazpaint: rle stream overrun"),
        Reject("AlphaShort", "rle.lzp", {{65, {0x83}}}, FailureKind::Corrupt,
               "lazpaint: rle stream short"),
        Reject("StreamPastEnd", "rle.lzp", {{61, Le32(64)}}, FailureKind::Truncated, "truncated"),
        Reject("CopyPastStream", "rle.lzp", {{71, Le32(3)}}, FailureKind::Truncated, "truncated"),
        // 2^24 pixels cannot come from a 6-byte alpha stream.
        Reject("CanvasBeyondBestRatio", "rle.lzp",
               {{16, Le32(1 << 16)}, {20, Le32(1 << 8)}, {48, Le32(1 << 16)}, {52, Le32(1 << 8)}},
               FailureKind::Truncated, "lazpaint: not enough data"),
        // The red palette stream 83 FF 00 00 E0 at 77 becomes 257 zeros.
        Reject("PaletteOverrun", "rle_palette.lzp", {{77, {0x00, 0x01, 0x01, 0x00}}},
               FailureKind::Corrupt, "lazpaint: rle stream overrun"),
        Reject("RightPastWidth", "zstream.lzp", {{68, Le32(3)}}, FailureKind::Corrupt,
               "lazpaint: bad rectangle"),
        Reject("NegativeLeft", "zstream.lzp", {{60, Le32(-1)}}, FailureKind::Corrupt,
               "lazpaint: bad rectangle"),
        Reject("TopBelowBottom", "zstream.lzp", {{64, Le32(2)}, {72, Le32(1)}},
               FailureKind::Corrupt, "lazpaint: bad rectangle"),
        Reject("LineOrder2", "zstream.lzp", {{76, Le32(2)}}, FailureKind::Corrupt,
               "lazpaint: bad line order"),
        Reject("NegativeChunkCount", "zstream.lzp", {{80, Le32(-1)}}, FailureKind::Corrupt,
               "lazpaint: bad chunk count"),
        Reject("MissingChunk", "zstream.lzp", {{80, Le32(2)}}, FailureKind::Truncated, "truncated"),
        Reject("NoChunks", "zstream.lzp", {{80, Le32(0)}}, FailureKind::Truncated,
               "lazpaint: not enough data"),
        // 16 bytes of content for a 2 x 1 rectangle.
        Reject("TooMuchContent", "zstream.lzp", {{72, Le32(1)}}, FailureKind::Corrupt,
               "lazpaint: bad deflate data"),
        // Block type 3 does not exist.
        Reject("BadDeflate", "zstream.lzp", {{88, {0xFF}}}, FailureKind::Corrupt,
               "lazpaint: bad deflate data"),
        // zstream_rect.lzp (caption "rect") keeps its chunk count at 84: two
        // of its three chunks leave the rectangle short.
        Reject("TooLittleContent", "zstream_rect.lzp", {{84, Le32(2)}}, FailureKind::Corrupt,
               "lazpaint: not enough data"),
        // The last four bytes are the Adler-32 of the zlib stream.
        Reject("BadAdler", "zstream_zlib_header.lzp", {{108, {0x00}}}, FailureKind::Corrupt,
               "lazpaint: bad deflate data")),
    ParamName{});

// ---- content in pieces ------------------------------------------------------

// The content is inflated 64 KiB at a time, across chunk ends; these files
// are built here with rows that straddle the pieces, rows longer than a
// piece, a one-pixel-wide rectangle, and content that ends with a piece.

struct Rect {
  std::int32_t left, top, right, bottom;
};

// B, G, R, A of the canvas pixel (x, y).
TPixel ContentAt(std::int32_t x, std::int32_t y) {
  return TPixel{std::uint8_t(x * 3 + y), std::uint8_t(y * 5), std::uint8_t(x ^ y),
                std::uint8_t(255 - ((x + y) & 0x7F))};
}

Data ContentBytes(const Rect& r, bool bottom_up) {
  Data out;
  for (std::int32_t k = 0; k < r.bottom - r.top; ++k) {
    const std::int32_t y = bottom_up ? r.bottom - 1 - k : r.top + k;
    for (std::int32_t x = r.left; x < r.right; ++x) {
      const TPixel p = ContentAt(x, y);
      out.insert(out.end(), {p.B, p.G, p.R, p.A});
    }
  }
  return out;
}

Data RawDeflate(const Data& raw) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  Data out(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

Data ZStreamFile(std::int32_t width, std::int32_t height, const Rect& r, bool bottom_up,
                 const std::vector<Data>& chunks) {
  Data f = {'L', 'a', 'z', 'P', 'a', 'i', 'n', 't'};
  auto put = [&f](std::int32_t v) {
    const Data b = Le32(v);
    f.insert(f.end(), b.begin(), b.end());
  };
  for (std::int32_t v : {0, 48, width, height, 1, 48, 0, 1, 0, 0}) put(v);
  for (std::int32_t v : {width, height, 0, r.left, r.top, r.right, r.bottom}) put(v);
  put(bottom_up ? 1 : 0);
  put(std::int32_t(chunks.size()));
  for (const Data& c : chunks) {
    put(std::int32_t(c.size()));
    f.insert(f.end(), c.begin(), c.end());
  }
  return f;
}

// The content cut at these offsets, each part deflated on its own.
std::vector<Data> DeflatedParts(const Data& content, std::vector<std::size_t> cuts) {
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(content.size());
  std::vector<Data> parts;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    parts.push_back(RawDeflate(Data(content.begin() + std::ptrdiff_t(cuts[i]),
                                    content.begin() + std::ptrdiff_t(cuts[i + 1]))));
  return parts;
}

struct LzpPieceCase {
  const char* name;
  std::int32_t width, height;
  Rect rect;
  bool bottom_up;
  std::vector<std::size_t> cuts;  // where the content is split into chunks
};

void PrintTo(const LzpPieceCase& c, std::ostream* os) { *os << c.name; }

class LazPaintPieces : public ::testing::TestWithParam<LzpPieceCase> {
 protected:
  Data File(const Data& content) const {
    const LzpPieceCase& c = GetParam();
    return ZStreamFile(c.width, c.height, c.rect, c.bottom_up, DeflatedParts(content, c.cuts));
  }
  Data Content() const { return ContentBytes(GetParam().rect, GetParam().bottom_up); }
};

TEST_P(LazPaintPieces, RowsLandWhole) {
  const LzpPieceCase& c = GetParam();
  const TBitmap b = Decode(File(Content()));
  ASSERT_EQ(b.Width(), c.width);
  ASSERT_EQ(b.Height(), c.height);
  for (std::int32_t y = 0; y < c.height; ++y)
    for (std::int32_t x = 0; x < c.width; ++x) {
      const bool inside =
          x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom;
      const TPixel expected = inside ? ContentAt(x, y) : TPixel{0, 0, 0, 0};
      ASSERT_EQ(b.At(x, y), expected) << x << ", " << y;
    }
}

TEST_P(LazPaintPieces, ContentOfTheWrongLengthIsRefused) {
  const Data content = Content();
  Data longer = content;
  longer.push_back(0);
  const Data shorter(content.begin(), content.end() - 1);
  EXPECT_TRUE(RefusedAs(File(longer), FailureKind::Corrupt, "lazpaint: bad deflate data"));
  EXPECT_TRUE(RefusedAs(File(shorter), FailureKind::Corrupt, "lazpaint: not enough data"));

  // A further chunk is fine while it adds nothing, and refused with a byte.
  const LzpPieceCase& c = GetParam();
  std::vector<Data> parts = DeflatedParts(content, c.cuts);
  parts.push_back(RawDeflate({}));
  EXPECT_TRUE(Loads(ZStreamFile(c.width, c.height, c.rect, c.bottom_up, parts)));
  parts.back() = RawDeflate({0});
  EXPECT_TRUE(RefusedAs(ZStreamFile(c.width, c.height, c.rect, c.bottom_up, parts),
                        FailureKind::Corrupt, "lazpaint: bad deflate data"));
}

// 64 x 256 pixels are 65536 bytes: the content ends with a piece.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LazPaintPieces,
    ::testing::Values(
        LzpPieceCase{"NarrowAndTall", 1, 60000, {0, 0, 1, 60000}, false, {70001, 150000}},
        LzpPieceCase{"RowsStraddlePieces", 350, 120, {7, 3, 340, 118}, true, {1, 65537, 99999}},
        LzpPieceCase{"RowsLongerThanAPiece", 20000, 3, {0, 0, 20000, 3}, false, {80001}},
        LzpPieceCase{"LongRowsPartlyFromPieces", 5000, 12, {0, 0, 5000, 12}, true, {30000}},
        LzpPieceCase{"EndsWithAPiece", 64, 256, {0, 0, 64, 256}, false, {}}),
    ParamName{});

// A zlib header read as raw deflate starts a stored block. In these chunks
// that block's length check passes, so whichever kind is tried first gives
// out bytes before the other kind turns out to be the right one.

// A zlib stream of one final stored block of 0xFEFE bytes. Read as raw
// deflate, 78 | 01 01 | FE FE opens a stored block of 257 bytes, and the
// next block header is data[255].
Data AmbiguousZlibChunk(const Data& data) {
  Data chunk = {0x78, 0x01, 0x01, 0xFE, 0xFE, 0x01, 0x01};
  chunk.insert(chunk.end(), data.begin(), data.end());
  const auto adler = static_cast<std::uint32_t>(adler32(1, data.data(), uInt(data.size())));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(adler >> s));
  return chunk;
}

struct AmbiguousCase {
  const char* name;
  Data raw_reading_meets;  // written over data[255..]
};

void PrintTo(const AmbiguousCase& c, std::ostream* os) { *os << c.name; }

class LazPaintChunkKind : public ::testing::TestWithParam<AmbiguousCase> {};

TEST_P(LazPaintChunkKind, ZlibChunkWhoseRawReadingFailsLate) {
  const Rect whole = {0, 0, 64, 256};
  Data content = ContentBytes(whole, false);
  const std::size_t first = content.size() - 0xFEFE;
  const Data& patch = GetParam().raw_reading_meets;
  std::copy(patch.begin(), patch.end(), content.begin() + std::ptrdiff_t(first + 255));
  const TBitmap b = Decode(ZStreamFile(
      64, 256, whole, false,
      {RawDeflate(Data(content.begin(), content.begin() + std::ptrdiff_t(first))),
       AmbiguousZlibChunk(Data(content.begin() + std::ptrdiff_t(first), content.end()))}));
  for (std::size_t i = 0; i < content.size(); i += 4) {
    const TPixel expected{content[i], content[i + 1], content[i + 2], content[i + 3]};
    ASSERT_EQ(b.At(std::int32_t(i / 4 % 64), std::int32_t(i / 4 / 64)), expected) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LazPaintChunkKind,
                         ::testing::Values(
                             // a block of type 3
                             AmbiguousCase{"BadBlock", {0x07}},
                             // a final stored block of 65022 bytes to the chunk's end: 65279 in
                             // all, one more than the rectangle has left
                             AmbiguousCase{"OneByteTooMany", {0x01, 0xFE, 0xFD, 0x01, 0x02}}),
                         ParamName{});

TEST(LazPaintChunkKind, RawChunkThatLooksLikeZlibStaysRaw) {
  // Stored 78 | 01 00 | FE FF, one byte AB, then a final stored block of
  // three. Read as zlib, its stored length check fails.
  const Data chunk = {0x78, 0x01, 0x00, 0xFE, 0xFF, 0xAB, 0x01,
                      0x03, 0x00, 0xFC, 0xFF, 0x01, 0x02, 0x03};
  const TBitmap b = Decode(ZStreamFile(1, 1, {0, 0, 1, 1}, false, {chunk}));
  EXPECT_EQ(b.At(0, 0), (TPixel{0xAB, 0x01, 0x02, 0x03}));
}

TEST(LazPaint, EveryTruncationFails) {
  for (const char* name : {"rle.lzp", "rle_palette.lzp", "rle_codes.lzp", "zstream.lzp",
                           "zstream_rect.lzp", "zstream_zlib_header.lzp"}) {
    const Data full = LzpFixture(name);
    for (std::size_t n = 0; n < full.size(); ++n)
      EXPECT_TRUE(
          RefusedAs(Data(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)),
                    FailureKind::Truncated, "truncated"))
          << name << " cut at " << n;
  }
}

TEST(LazPaint, PixelLimitApplies) {
  EXPECT_TRUE(RefusedAs(LzpFixture("rle.lzp"), FailureKind::TooLarge, "too large", Limits{3}));
  EXPECT_TRUE(RefusedAs(LzpFixture("zstream.lzp"), FailureKind::TooLarge, "too large", Limits{3}));
}

// ---- declared size ------------------------------------------------------------

// A canvas of 2^24 pixels is free, and each byte of the flat image's data
// pays for 2^18 more: 64 rows of 4096. The data are the ZStream chunks, or
// the RLE stream that covers every pixel as far as the file holds it; the
// caption pays for nothing.
constexpr std::int32_t kPaidWidth = 4096;

Data LzpStart(std::int32_t compression, std::int32_t height, std::size_t caption) {
  Data f = {'L', 'a', 'z', 'P', 'a', 'i', 'n', 't'};
  auto put = [&f](std::int32_t v) {
    const Data b = Le32(v);
    f.insert(f.end(), b.begin(), b.end());
  };
  for (std::int32_t v : {0, 48, kPaidWidth, height, 1, 48, 0, compression, 0, 0}) put(v);
  for (std::int32_t v : {kPaidWidth, height, std::int32_t(caption)}) put(v);
  f.insert(f.end(), caption, 'c');
  return f;
}

Data Joined(Data f, const std::vector<Data>& parts) {
  for (const Data& part : parts) f.insert(f.end(), part.begin(), part.end());
  return f;
}

// One pixel of content, B G R A = 1 2 3 4, in a final stored block of 9 bytes.
Data ZStreamOfOnePixel(std::int32_t height, std::size_t caption) {
  return Joined(LzpStart(1, height, caption),
                {Le32(0), Le32(0), Le32(1), Le32(1), Le32(0), Le32(1), Le32(9),
                 {0x01, 0x04, 0x00, 0xFB, 0xFF, 1, 2, 3, 4}});
}

// Opaque, green and blue copying red; red 00 FF FF 00, 65535 zeros in 4 bytes.
Data RleOfOneRun(std::int32_t height, std::size_t caption) {
  return Joined(LzpStart(2, height, caption), {{0x0B}, Le32(4), {0x00, 0xFF, 0xFF, 0x00}});
}

// The same run, in a stream whose size says 2^31 - 1 bytes.
Data RleClaimingMore(std::int32_t height, std::size_t caption) {
  return Joined(LzpStart(2, height, caption), {{0x0B}, Le32(0x7FFFFFFF), {0x00, 0xFF, 0xFF, 0x00}});
}

struct PaidCanvasCase {
  const char* name;
  Data (*build)(std::int32_t height, std::size_t caption);
  std::int32_t data_bytes;
  std::optional<Refusal> at_price;  // none: the canvas loads
};

void PrintTo(const PaidCanvasCase& c, std::ostream* os) { *os << c.name; }

class LazPaintDataPrice : public ::testing::TestWithParam<PaidCanvasCase> {};

TEST_P(LazPaintDataPrice, OnlyTheFlatImageDataPaysForTheCanvas) {
  const PaidCanvasCase& c = GetParam();
  const std::int32_t rows = 4096 + 64 * c.data_bytes;
  for (const std::size_t caption : {std::size_t{0}, std::size_t{40000}}) {
    const Data at_price = c.build(rows, caption);
    if (!c.at_price) {
      const TBitmap b = Decode(at_price);
      EXPECT_EQ(b.Height(), rows);
      EXPECT_EQ(b.At(0, 0), (TPixel{1, 2, 3, 4}));
      EXPECT_EQ(b.At(1, 0), (TPixel{0, 0, 0, 0}));
    } else {
      EXPECT_TRUE(RefusedAs(at_price, c.at_price->kind, c.at_price->reason.c_str())) << caption;
    }
    EXPECT_TRUE(RefusedAs(c.build(rows + 1, caption), FailureKind::TooLarge, "too large"))
        << caption;
  }
}

// Past the price the RLE stream could not cover the canvas anyway; the
// price refuses first, whatever the stream's size says.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LazPaintDataPrice,
    ::testing::Values(
        PaidCanvasCase{"ZStream", ZStreamOfOnePixel, 9, std::nullopt},
        PaidCanvasCase{"Rle", RleOfOneRun, 4,
                       Refusal{FailureKind::Truncated, "lazpaint: not enough data"}},
        PaidCanvasCase{"RleClaimingMore", RleClaimingMore, 4,
                       Refusal{FailureKind::Truncated, "truncated"}}),
    ParamName{});

TEST(LazPaint, ChosenByContentWhateverTheName) {
  const TBitmap b = DecodeImageData("picture.png", LzpFixture("rle.lzp"));
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 255, 255}));
}

}  // namespace
}  // namespace qim

// A large PNG's rows from ISA-L while zlib judges the same image data on a
// second thread: the pixels and every failure must be those of zlib alone,
// whichever side meets a fault first.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/codecs/png.h"
#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"
#include "raster/files/file_io.h"
#include "raster/pipeline/helper_thread.h"
#include "raster/pipeline/row_sink.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// The ways a PNG's rows may be decoded: zlib alone, ISA-L's rows judged by
// zlib on the decoder's helper, on each unfilter path that runs here, and
// ISA-L's rows after the walk on their own thread; each of them also with
// the rows inflated on a helper of their own.
struct Way {
  std::string name;
  Tuning tuning;
};

std::vector<Way> Ways() {
  std::vector<Way> ways = {{"zlib", Tuning{}}};
  for (const UnfilterPath path :
       {UnfilterPath::kPortable, UnfilterPath::kSse2, UnfilterPath::kSse41})
    if (UnfilterPathRuns(path))
      ways.push_back({"judged", Tuning{.decoder_helper = true,
                                       .inflater = Inflater::kIsal,
                                       .unfilter = path}});
  if (LenientRunsOnIsal()) ways.push_back({"walked first", Tuning{.inflater = Inflater::kIsal}});
  const std::size_t one_thread = ways.size();
  for (std::size_t i = 0; i < one_thread; ++i) {
    Way split = ways[i];
    split.name += ", rows split";
    split.tuning.split_rows = true;
    ways.push_back(split);
  }
  return ways;
}

// Over the 900,000 pixels from which the judge runs by itself.
constexpr std::uint32_t kSide = 1000;
constexpr std::size_t kStride = kSide * 4 + 1;

// R, G, B, A of pixel (x, y): smooth enough to compress, never the same row
// twice.
std::uint8_t Sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  const std::uint32_t v = x * (c + 1) + y * (3 - c) + ((x * y) >> 7) + ((x ^ y) & 15);
  return static_cast<std::uint8_t>(c == 3 ? 128 + (v & 127) : v);
}

// Sample values of the pixel, the last one of the image excepted: its
// blue and alpha are 'A' and 'B', as the incomplete code block gives them.
std::uint8_t RawAt(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  if (x == kSide - 1 && y == kSide - 1 && c >= 2) return c == 2 ? 'A' : 'B';
  return Sample(x, y, c);
}

// Rows filtered None, Sub and Up in turn, the last row None; `bad_filter_row`
// gets filter type 9.
ByteVec FilteredImage(std::uint32_t bad_filter_row = kSide) {
  ByteVec rows;
  rows.reserve(kSide * kStride);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    const std::uint8_t filter = y == kSide - 1 ? 0 : static_cast<std::uint8_t>(y % 3);
    rows.push_back(y == bad_filter_row ? 9 : filter);
    for (std::uint32_t x = 0; x < kSide; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::uint8_t left = x > 0 ? RawAt(x - 1, y, c) : 0;
        const std::uint8_t up = y > 0 ? RawAt(x, y - 1, c) : 0;
        const std::uint8_t base = filter == 1 ? left : filter == 2 ? up : 0;
        rows.push_back(static_cast<std::uint8_t>(RawAt(x, y, c) - base));
      }
  }
  return rows;
}

std::vector<TPixel> ExpectedPixels() {
  std::vector<TPixel> pixels;
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x)
      pixels.push_back({RawAt(x, y, 2), RawAt(x, y, 1), RawAt(x, y, 0), RawAt(x, y, 3)});
  return pixels;
}

void AppendBigEndian(ByteVec& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t Adler(const ByteVec& bytes) {
  return static_cast<std::uint32_t>(
      ::adler32(::adler32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// Raw deflate at level 1, ending at a byte boundary with the stream still
// open (Z_SYNC_FLUSH) or closed.
ByteVec RawDeflate(const std::uint8_t* data, std::size_t size, int flush) {
  z_stream z{};
  if (::deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  ByteVec out;
  std::vector<std::uint8_t> piece(std::size_t{1} << 16);
  int ret = Z_OK;
  do {  // until a call leaves room unused: then every byte is out
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    ret = ::deflate(&z, flush);
    out.insert(out.end(), piece.begin(), piece.end() - static_cast<std::ptrdiff_t>(z.avail_out));
  } while (ret == Z_OK && z.avail_out == 0);
  if (ret == Z_BUF_ERROR && flush != Z_FINISH) ret = Z_OK;  // the last full piece held it all
  ::deflateEnd(&z);
  if (ret != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) throw std::runtime_error("deflate");
  return out;
}

ByteVec ZlibStream(const ByteVec& filtered) {
  ByteVec stream = {0x78, 0x01};
  const ByteVec body = RawDeflate(filtered.data(), filtered.size(), Z_FINISH);
  stream.insert(stream.end(), body.begin(), body.end());
  AppendBigEndian(stream, Adler(filtered));
  return stream;
}

// A block giving "AB" whose literal/length code (A, B and end of block, two
// bits each) leaves a quarter of its code space unused, then the header of
// a stored block, which brings the stream back to a byte boundary.
ByteVec IncompleteCodeBlockThenStoredHeader() {
  test::LowBitFirstWriter w;
  w.Put(0, 1);  // not the last block
  w.Put(2, 2);  // dynamic codes
  w.Put(0, 5);  // 257 literal/length codes
  w.Put(0, 5);  // 1 distance code
  w.Put(14, 4);  // 18 code length code lengths, for 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  for (const std::uint32_t length : {0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u, 0u, 2u})
    w.Put(length, 3);
  // Code length codes: 18 (a run of zeros) is 0, length 1 is 10, length 2 is 11.
  const auto zeros = [&w](std::uint32_t n) {
    w.PutCode(0, 1);
    w.Put(n - 11, 7);
  };
  const auto two_bits = [&w] { w.PutCode(3, 2); };
  zeros(65);    // 0..64
  two_bits();   // 'A'
  two_bits();   // 'B'
  zeros(138);   // 67..204
  zeros(51);    // 205..255
  two_bits();   // end of block
  w.PutCode(2, 2);  // the one distance code is one bit long
  w.PutCode(0, 2);  // A
  w.PutCode(1, 2);  // B
  w.PutCode(2, 2);  // end of block
  w.Put(0, 1);  // not the last block
  w.Put(0, 2);  // stored
  return w.Bytes();
}

// The filtered image with "AB" at `at`, all of it deflated as usual but
// those two bytes, which come from the incomplete code above: zlib refuses
// the stream there, ISA-L inflates all of it. The checksum is sound.
ByteVec StreamWithIncompleteCodeAt(ByteVec filtered, std::size_t at) {
  filtered[at] = 'A';
  filtered[at + 1] = 'B';
  ByteVec stream = {0x78, 0x01};
  const ByteVec before = RawDeflate(filtered.data(), at, Z_SYNC_FLUSH);
  stream.insert(stream.end(), before.begin(), before.end());
  const ByteVec block = IncompleteCodeBlockThenStoredHeader();
  stream.insert(stream.end(), block.begin(), block.end());
  const std::size_t stored_from = at + 2;
  const std::size_t stored = std::min<std::size_t>(65535, filtered.size() - stored_from);
  const auto length = static_cast<std::uint16_t>(stored);
  const auto complement = static_cast<std::uint16_t>(~length);
  for (const std::uint16_t v : {length, complement})
    stream.insert(stream.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  stream.insert(stream.end(), filtered.begin() + static_cast<std::ptrdiff_t>(stored_from),
                filtered.begin() + static_cast<std::ptrdiff_t>(stored_from + stored));
  const std::size_t rest = stored_from + stored;
  const ByteVec after = RawDeflate(filtered.data() + rest, filtered.size() - rest, Z_FINISH);
  stream.insert(stream.end(), after.begin(), after.end());
  AppendBigEndian(stream, Adler(filtered));
  return stream;
}

// At the image's last two bytes, or inside row 20.
constexpr std::size_t kLastTwoBytes = kSide * kStride - 2;
constexpr std::size_t kInRow20 = 20 * kStride + 10;

// Cut over IDAT chunks of 100,000 bytes, as encoders do, and at `cut_at`
// besides where given: a fault there is met by an inflate call that gives
// no image data before it.
ByteVec PngAround(const ByteVec& stream, std::size_t cut_at = 0) {
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ByteVec ihdr;
  AppendBigEndian(ihdr, kSide);
  AppendBigEndian(ihdr, kSide);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test::AppendChunk(png, "IHDR", ihdr);
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t end = std::min<std::size_t>(at + 100000, stream.size());
    if (at < cut_at && cut_at < end) end = cut_at;
    test::AppendChunk(png, "IDAT", ByteVec(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                           stream.begin() + static_cast<std::ptrdiff_t>(end)));
    at = end;
  }
  test::AppendChunk(png, "IEND", {});
  return png;
}

struct Decoded {
  bool ok = false;
  FailureKind kind = FailureKind::Corrupt;
  std::string reason;
  std::vector<TPixel> pixels;
};

Decoded DecodeWith(const Tuning& tuning, const ByteVec& png) {
  Decoded d;
  try {
    const TBitmap b = DecodePng(png, Limits(kMaxBitmapPixels, tuning));
    d.ok = true;
    d.pixels.assign(b.Pixels().begin(), b.Pixels().end());
  } catch (const RasterError& e) {
    d.kind = e.kind();
    d.reason = e.reason();
  }
  return d;
}

TEST(PngJudge, LargeImageDecodesToItsPixelsEitherWay) {
  const ByteVec png = PngAround(ZlibStream(FilteredImage()));
  const std::vector<TPixel> expected = ExpectedPixels();
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    const Decoded d = DecodeWith(way.tuning, png);
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_TRUE(d.pixels == expected);
  }
}

struct BrokenCase {
  const char* name;
  ByteVec png;
  const char* reason;  // every one is corrupt
};

std::vector<BrokenCase> BrokenCases() {
  const ByteVec filtered = FilteredImage();
  std::vector<BrokenCase> cases;

  ByteVec bad_adler = ZlibStream(filtered);
  bad_adler.back() ^= 0x01;
  cases.push_back({"bad Adler-32", PngAround(bad_adler), "png: bad zlib data"});

  const ByteVec whole = ZlibStream(filtered);
  const ByteVec half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  cases.push_back({"stream cut short", PngAround(half), "png: not enough image data"});

  ByteVec longer = filtered;
  longer.insert(longer.end(), kStride / 2, 7);
  cases.push_back({"extra image data", PngAround(ZlibStream(longer)), "png: too much image data"});

  cases.push_back({"incomplete code at the end",
                   PngAround(StreamWithIncompleteCodeAt(filtered, kLastTwoBytes)),
                   "png: bad zlib data"});

  // ISA-L hands the rows the whole last row, bad filter byte and all; zlib
  // refuses two bytes before it ends, so alone it never has that row whole.
  cases.push_back({"incomplete code at the end, bad filter in the last row",
                   PngAround(StreamWithIncompleteCodeAt(FilteredImage(kSide - 1), kLastTwoBytes)),
                   "png: bad zlib data"});

  cases.push_back({"incomplete code early, bad filter late",
                   PngAround(StreamWithIncompleteCodeAt(FilteredImage(kSide - 10), kInRow20)),
                   "png: bad zlib data"});

  // ISA-L's rows reach the bad filter in the batch where zlib refuses,
  // whether or not the rows have gone over to zlib by then. Cut short ten
  // rows later, the stream goes over to zlib within that batch on its own.
  const ByteVec bad_next_row = FilteredImage(21);
  ByteVec cut_after = StreamWithIncompleteCodeAt(bad_next_row, kInRow20);
  cases.push_back({"incomplete code early, bad filter in the next row", PngAround(cut_after),
                   "png: bad zlib data"});
  const std::size_t stored_data = 2 + RawDeflate(bad_next_row.data(), kInRow20, Z_SYNC_FLUSH).size() +
                                  IncompleteCodeBlockThenStoredHeader().size() + 4;
  cut_after.resize(stored_data + 10 * kStride);
  cases.push_back({"incomplete code early, bad filter in the next row, cut short",
                   PngAround(cut_after), "png: bad zlib data"});

  cases.push_back({"bad filter late", PngAround(ZlibStream(FilteredImage(kSide - 10))),
                   "png: bad filter"});

  // The rows fail long before zlib reaches the wrong checksum.
  ByteVec early_filter = ZlibStream(FilteredImage(10));
  early_filter.back() ^= 0x01;
  cases.push_back({"bad filter early, bad Adler-32", PngAround(early_filter), "png: bad filter"});
  return cases;
}

TEST(PngJudge, BrokenImageFailsAsOnZlibAloneEitherWay) {
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    for (const Way& way : Ways()) {
      SCOPED_TRACE(way.name);
      const Decoded d = DecodeWith(way.tuning, c.png);
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.kind, FailureKind::Corrupt);
      EXPECT_EQ(d.reason, c.reason);
    }
  }
}

// What the judge is there for: unjudged, ISA-L takes the streams above
// whole, with the bytes they were made from.
TEST(PngJudge, IsalAloneTakesTheIncompleteCode) {
  if (!LenientRunsOnIsal()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  const ByteVec filtered = FilteredImage();
  for (const std::size_t at : {kLastTwoBytes, kInRow20}) {
    SCOPED_TRACE(at);
    const ByteVec stream = StreamWithIncompleteCodeAt(filtered, at);
    ZlibInflater inflater(MAX_WBITS, Inflater::kIsal);
    inflater.Feed(stream);
    ByteVec out(filtered.size() + 1);
    std::size_t got = 0;
    ZlibInflater::Step step = ZlibInflater::Step::kMore;
    while (step == ZlibInflater::Step::kMore && inflater.HasInput()) {
      std::size_t produced = 0;
      step = inflater.Inflate(out.data() + got, out.size() - got, produced);
      got += produced;
    }
    EXPECT_EQ(step, ZlibInflater::Step::kEnd);
    out.resize(got);
    // At the end the code gives the image's last two bytes.
    if (at == kLastTwoBytes) {
      EXPECT_TRUE(out == filtered);
    }
  }
}

// What ran, as the decoder says where asked: a test fails where a fast
// path quietly switches itself off.
PathsTaken PathsOf(Tuning tuning, const ByteVec& png) {
  PathsTaken paths;
  tuning.paths = &paths;
  const Decoded d = DecodeWith(tuning, png);
  EXPECT_TRUE(d.ok) << d.reason;
  EXPECT_TRUE(d.pixels == ExpectedPixels());
  return paths;
}

// The machine's helped tuning on a large image: ISA-L's rows, vouched for
// by the walk on the one helper; below the helper's size, by the walk run
// first on the rows' own thread; the plain tuning runs zlib alone.
TEST(PngPaths, LargeImageRowsComeFromIsalVouchedByTheWalk) {
  const ByteVec png = PngAround(ZlibStream(FilteredImage()));
  const PathsTaken plain = PathsOf(Tuning{}, png);
  EXPECT_EQ(plain.png_rows, PathsTaken::Rows::kZlib);
  EXPECT_EQ(plain.png_verdict, PathsTaken::Verdict::kNone);
  EXPECT_EQ(plain.helper_threads, 0);
  if (!LenientRunsOnIsal()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  // At the default size threshold: the image is over it.
  const PathsTaken judged =
      PathsOf(Tuning{.decoder_helper = true, .inflater = Inflater::kIsal}, png);
  EXPECT_EQ(judged.png_rows, PathsTaken::Rows::kIsal);
  EXPECT_EQ(judged.png_verdict, PathsTaken::Verdict::kWalk);
  EXPECT_EQ(judged.helper_threads, 1);
  // Below it, and on one CPU, the walk goes first on the same thread.
  for (const Tuning& one_thread :
       {Tuning{.decoder_helper = true, .helper_from_pixels = kSide * kSide + 1,
               .inflater = Inflater::kIsal},
        Tuning{.inflater = Inflater::kIsal}}) {
    const PathsTaken small = PathsOf(one_thread, png);
    EXPECT_EQ(small.png_rows, PathsTaken::Rows::kIsal);
    EXPECT_EQ(small.png_verdict, PathsTaken::Verdict::kWalk);
    EXPECT_EQ(small.helper_threads, 0);
  }
}

// A header declaring a 16 KiB window, which zlib takes but the walk does
// not vouch for, nor ISA-L inflate: zlib's rows have the word.
TEST(PngPaths, AStreamTheWalkCannotVouchForHasZlibsVerdict) {
  if (!LenientRunsOnIsal()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  ByteVec stream = ZlibStream(FilteredImage());
  stream[0] = 0x68;
  stream[1] = static_cast<std::uint8_t>((31 - (0x68u * 256u) % 31) % 31);
  const PathsTaken paths =
      PathsOf(Tuning{.decoder_helper = true, .inflater = Inflater::kIsal}, PngAround(stream));
  EXPECT_EQ(paths.png_rows, PathsTaken::Rows::kZlib);
  EXPECT_NE(paths.png_verdict, PathsTaken::Verdict::kWalk);
  EXPECT_EQ(paths.helper_threads, 1);
  // The walk run first gives up the same way, and the rows are zlib's.
  const PathsTaken first = PathsOf(Tuning{.inflater = Inflater::kIsal}, PngAround(stream));
  EXPECT_EQ(first.png_rows, PathsTaken::Rows::kZlib);
  EXPECT_EQ(first.png_verdict, PathsTaken::Verdict::kNone);
  EXPECT_EQ(first.helper_threads, 0);
}

// ---- Adam7 -----------------------------------------------------------------

// An interlaced image's rows go to the sink as the last pass completes them,
// with pass 6 read a second time beside pass 7: the pixels and every failure
// must be those of zlib alone, as of the image decoded whole pass by pass.

struct Adam7Pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr Adam7Pass kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::uint32_t Extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// The sample formats tried, each with whole bytes per pixel.
struct Format {
  const char* name;
  std::uint8_t depth, colour_type;
  std::size_t bytes_per_pixel;
};
constexpr Format kRgba8 = {"RGBA 8", 8, 6, 4};
constexpr Format kRgba16 = {"RGBA 16", 16, 6, 8};
constexpr Format kPalette8 = {"palette 8", 8, 3, 1};

// Byte `i` of pixel (x, y)'s samples. Alpha (and the palette's tRNS) is
// never 0, which the loader would clear.
std::uint8_t SampleByte(const Format& f, std::uint32_t x, std::uint32_t y, std::size_t i) {
  if (f.colour_type == 3) return static_cast<std::uint8_t>((x * 7 + y * 13 + (x ^ y)) % 200);
  const std::uint32_t v = x * (3 + static_cast<std::uint32_t>(i)) + y * 5 + ((x * y) >> 3);
  const bool alpha = i >= f.bytes_per_pixel * 3 / 4;
  return static_cast<std::uint8_t>(alpha ? 1 + v % 254 : v);
}

// Palette entry k: R, G, B = k, 255 - k, k / 2; alpha 10 + k.
TPixel ExpectedPixel(const Format& f, std::uint32_t x, std::uint32_t y) {
  if (f.colour_type == 3) {
    const std::uint8_t k = SampleByte(f, x, y, 0);
    return {static_cast<std::uint8_t>(k / 2), static_cast<std::uint8_t>(255 - k), k,
            static_cast<std::uint8_t>(10 + k)};
  }
  const std::size_t step = f.bytes_per_pixel / 4;  // a 16-bit sample keeps its high byte
  return {SampleByte(f, x, y, 2 * step), SampleByte(f, x, y, step), SampleByte(f, x, y, 0),
          SampleByte(f, x, y, 3 * step)};
}

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filtered interlaced image, every filter type in turn from row to row
// of each pass; the scanline `bad` (pass, row) gets filter type 9. Each
// pass's first byte is at `starts[pass]`.
struct Interlaced {
  ByteVec filtered;
  std::size_t starts[8] = {};
};

Interlaced FilteredInterlaced(const Format& f, std::uint32_t w, std::uint32_t h,
                              std::pair<int, std::uint32_t> bad = {-1, 0}) {
  Interlaced out;
  const std::size_t bpp = f.bytes_per_pixel;
  for (int p = 0; p < 7; ++p) {
    out.starts[p] = out.filtered.size();
    const Adam7Pass& pass = kPasses[p];
    const std::uint32_t pw = Extent(w, pass.x0, pass.dx), ph = Extent(h, pass.y0, pass.dy);
    if (pw == 0) continue;
    ByteVec above(pw * bpp, 0);
    for (std::uint32_t r = 0; r < ph; ++r) {
      ByteVec raw;
      for (std::uint32_t i = 0; i < pw; ++i)
        for (std::size_t c = 0; c < bpp; ++c)
          raw.push_back(SampleByte(f, pass.x0 + i * pass.dx, pass.y0 + r * pass.dy, c));
      const std::uint8_t filter = static_cast<std::uint8_t>((r + static_cast<std::uint32_t>(p)) % 5);
      out.filtered.push_back(bad == std::pair{p, r} ? 9 : filter);
      for (std::size_t b = 0; b < raw.size(); ++b) {
        const int a = b >= bpp ? raw[b - bpp] : 0, up = above[b], c = b >= bpp ? above[b - bpp] : 0;
        const int predicted = filter == 1 ? a : filter == 2 ? up : filter == 3 ? (a + up) / 2
                              : filter == 4 ? Paeth(a, up, c) : 0;
        out.filtered.push_back(static_cast<std::uint8_t>(raw[b] - predicted));
      }
      above = raw;
    }
  }
  out.starts[7] = out.filtered.size();
  return out;
}

ByteVec InterlacedPng(const Format& f, std::uint32_t w, std::uint32_t h, const ByteVec& stream) {
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ByteVec ihdr;
  AppendBigEndian(ihdr, w);
  AppendBigEndian(ihdr, h);
  ihdr.insert(ihdr.end(), {f.depth, f.colour_type, 0, 0, 1});
  test::AppendChunk(png, "IHDR", ihdr);
  if (f.colour_type == 3) {
    ByteVec plte, trns;
    for (int k = 0; k < 256; ++k) {
      plte.insert(plte.end(), {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(255 - k),
                               static_cast<std::uint8_t>(k / 2)});
      trns.push_back(static_cast<std::uint8_t>(10 + k));
    }
    test::AppendChunk(png, "PLTE", plte);
    trns.resize(200);
    test::AppendChunk(png, "tRNS", trns);
  }
  for (std::size_t at = 0; at < stream.size(); at += 30000) {
    const std::size_t n = std::min<std::size_t>(30000, stream.size() - at);
    test::AppendChunk(png, "IDAT", ByteVec(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                           stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  test::AppendChunk(png, "IEND", {});
  return png;
}

std::vector<TPixel> ExpectedImage(const Format& f, std::uint32_t w, std::uint32_t h) {
  std::vector<TPixel> pixels;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) pixels.push_back(ExpectedPixel(f, x, y));
  return pixels;
}

// The ways above, the judge at any size; and the helped tuning of the
// tests' support with its other unfilter path.
std::vector<Way> InterlacedWays() {
  std::vector<Way> ways = Ways();
  for (Way& way : ways) way.tuning.helper_from_pixels = 0;
  return ways;
}

// Sizes whose passes are empty (a pixel or a line), or cut short at every
// residue of 8, in each sample format, on every way.
TEST(PngAdam7, EverySizeDecodesToItsPixelsEitherWay) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 1}, {2, 1}, {1, 2}, {3, 2}, {2, 5}, {5, 5}, {7, 1}, {1, 13}, {9, 9}, {17, 33}, {70, 43}};
  for (const Format& f : {kRgba8, kRgba16, kPalette8}) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(w) + " x " + std::to_string(h));
      const ByteVec png = InterlacedPng(f, w, h, ZlibStream(FilteredInterlaced(f, w, h).filtered));
      const std::vector<TPixel> expected = ExpectedImage(f, w, h);
      for (const Way& way : InterlacedWays()) {
        SCOPED_TRACE(way.name);
        const Decoded d = DecodeWith(way.tuning, png);
        ASSERT_TRUE(d.ok) << d.reason;
        EXPECT_TRUE(d.pixels == expected);
      }
    }
  }
}

// Faults in each pass, and where ISA-L would take what zlib refuses: every
// way fails as zlib alone fails on the image decoded whole.
TEST(PngAdam7, BrokenImageFailsAsOnZlibAloneEitherWay) {
  constexpr std::uint32_t kW = 300, kH = 200;
  const Interlaced plain = FilteredInterlaced(kRgba8, kW, kH);
  const std::size_t row7 = kW * 4 + 1;
  const std::size_t in_pass6 = plain.starts[5] + 1000;
  const std::size_t in_pass7 = plain.starts[6] + 40 * row7 + 7;
  const auto bad_filter = [&](int pass, std::uint32_t row) {
    return FilteredInterlaced(kRgba8, kW, kH, {pass, row}).filtered;
  };
  const auto cut = [](ByteVec stream, std::size_t size) {
    stream.resize(size);
    return stream;
  };
  const ByteVec whole = ZlibStream(plain.filtered);
  ByteVec bad_adler = whole;
  bad_adler.back() ^= 0x01;
  ByteVec longer = plain.filtered;
  longer.insert(longer.end(), 100, 7);
  struct Case {
    const char* name;
    ByteVec stream;
    const char* reason;
  };
  const Case cases[] = {
      {"cut in pass 3", cut(whole, whole.size() / 20), "png: not enough image data"},
      {"cut before pass 7", cut(whole, whole.size() / 2), "png: not enough image data"},
      {"cut in pass 7", cut(whole, whole.size() * 9 / 10), "png: not enough image data"},
      // Every byte of the image is there, the stream's end is not.
      {"cut in the checksum", cut(whole, whole.size() - 2), "png: unterminated image data"},
      {"bad Adler-32", bad_adler, "png: bad zlib data"},
      {"extra image data", ZlibStream(longer), "png: too much image data"},
      {"bad filter in pass 1", ZlibStream(bad_filter(0, 3)), "png: bad filter"},
      {"bad filter in pass 6", ZlibStream(bad_filter(5, 60)), "png: bad filter"},
      {"bad filter in pass 7", ZlibStream(bad_filter(6, 90)), "png: bad filter"},
      {"incomplete code in pass 6", StreamWithIncompleteCodeAt(plain.filtered, in_pass6),
       "png: bad zlib data"},
      {"incomplete code in pass 7", StreamWithIncompleteCodeAt(plain.filtered, in_pass7),
       "png: bad zlib data"},
      {"incomplete code at the end",
       StreamWithIncompleteCodeAt(plain.filtered, plain.filtered.size() - 2), "png: bad zlib data"},
      // Pass 6 is met whole before pass 7 begins, whichever row it pairs with.
      {"incomplete code in pass 7, bad filter late in pass 6",
       StreamWithIncompleteCodeAt(bad_filter(5, 99), in_pass7), "png: bad filter"},
      {"incomplete code in pass 6, bad filter early in pass 7",
       StreamWithIncompleteCodeAt(bad_filter(6, 0), in_pass6), "png: bad zlib data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec png = InterlacedPng(kRgba8, kW, kH, c.stream);
    for (const Way& way : InterlacedWays()) {
      SCOPED_TRACE(way.name);
      const Decoded d = DecodeWith(way.tuning, png);
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.kind, FailureKind::Corrupt);
      EXPECT_EQ(d.reason, c.reason);
    }
  }
}

// Room for one row at a time; counts the rows committed, which stay.
class RowsSeen final : public RowSink {
 public:
  void Start(std::int32_t width, std::int32_t height) override {
    width_ = static_cast<std::size_t>(width);
    pixels_.resize(width_ * static_cast<std::size_t>(height));
    height_ = height;
  }
  RowBatch Buffer() override {
    return {pixels_.data() + static_cast<std::size_t>(committed_) * width_, 1};
  }
  void Commit(std::int32_t rows) override { committed_ += rows; }

  std::int32_t committed_ = 0;
  std::int32_t height_ = 0;
  std::size_t width_ = 0;
  std::vector<TPixel> pixels_;
};

// Image data that ends after row k of pass 7: the rows through 2k + 1 are
// whole and reach the sink before the failure, each with its pixels; row
// 2k + 2 waits for a row of pass 7 that never comes.
TEST(PngAdam7, RowsReachTheSinkAsPassSevenCompletesThem) {
  constexpr std::uint32_t kW = 64, kH = 48;
  const Interlaced image = FilteredInterlaced(kRgba8, kW, kH);
  const std::vector<TPixel> expected = ExpectedImage(kRgba8, kW, kH);
  for (const std::uint32_t k : {0u, 10u, 22u}) {
    SCOPED_TRACE(k);
    const std::size_t end = image.starts[6] + (k + 1) * (kW * 4 + 1);
    const ByteVec png = InterlacedPng(
        kRgba8, kW, kH,
        ZlibStream(ByteVec(image.filtered.begin(),
                           image.filtered.begin() + static_cast<std::ptrdiff_t>(end))));
    for (const Way& way : InterlacedWays()) {
      SCOPED_TRACE(way.name);
      RowsSeen seen;
      EXPECT_TRUE(test::FailsWith(
          [&] { DecodePng(png, Limits(kMaxBitmapPixels, way.tuning), seen); },
          FailureKind::Corrupt, "png: not enough image data"));
      ASSERT_EQ(seen.committed_, static_cast<std::int32_t>(2 * k + 2));
      EXPECT_TRUE(std::equal(expected.begin(),
                             expected.begin() + static_cast<std::ptrdiff_t>(seen.committed_) * kW,
                             seen.pixels_.begin()));
    }
  }
}

// PngSuite's interlaced files give their non-interlaced twins' pixels on
// every way, and the corrupt ones fail as on zlib alone.
TEST(PngAdam7, SuiteFilesDecodeAsOnZlibAlone) {
  const std::filesystem::path suite = test::SharedTestData() / "pngsuite";
  int interlaced = 0;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("basi", 0) != 0 && name.rfind("x", 0) != 0) continue;
    SCOPED_TRACE(name);
    const ByteVec png = test::ReadFile(entry.path());
    Decoded want;
    if (name[0] == 'b') {
      ++interlaced;
      want = DecodeWith(Tuning{}, test::ReadFile(suite / ("basn" + name.substr(4))));
      ASSERT_TRUE(want.ok) << want.reason;
    } else {
      want = DecodeWith(Tuning{}, png);
      ASSERT_FALSE(want.ok);
    }
    for (const Way& way : InterlacedWays()) {
      SCOPED_TRACE(way.name);
      const Decoded d = DecodeWith(way.tuning, png);
      EXPECT_EQ(d.ok, want.ok);
      EXPECT_EQ(d.kind, want.kind);
      EXPECT_EQ(d.reason, want.reason);
      EXPECT_TRUE(d.pixels == want.pixels);
    }
  }
  EXPECT_EQ(interlaced, 15);
}

// A large interlaced image's rows come from ISA-L vouched for by the walk
// on the helper, as a non-interlaced image's do.
TEST(PngPaths, InterlacedRowsComeFromIsalVouchedByTheWalk) {
  if (!LenientRunsOnIsal()) GTEST_SKIP() << "ISA-L is not built in or does not run fast here";
  constexpr std::uint32_t kW = 1200, kH = 800;
  const ByteVec png =
      InterlacedPng(kRgba8, kW, kH, ZlibStream(FilteredInterlaced(kRgba8, kW, kH).filtered));
  PathsTaken paths;
  const Decoded d =
      DecodeWith(Tuning{.decoder_helper = true, .inflater = Inflater::kIsal, .paths = &paths}, png);
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_TRUE(d.pixels == ExpectedImage(kRgba8, kW, kH));
  EXPECT_EQ(paths.png_rows, PathsTaken::Rows::kIsal);
  EXPECT_EQ(paths.png_verdict, PathsTaken::Verdict::kWalk);
  EXPECT_EQ(paths.helper_threads, 1);
}

// ---- the rows split over two threads ----------------------------------------

// Room for 16 rows at a time, keeping every row committed; the decoder may
// hurry the rows once `hurry_from` rows have come.
class KeptRows final : public RowSink {
 public:
  explicit KeptRows(std::int32_t hurry_from) : hurry_from_(hurry_from) {}
  void Start(std::int32_t width, std::int32_t height) override {
    width_ = static_cast<std::size_t>(width);
    left_ = height;
    room_.resize(16 * width_);
    kept.reserve(width_ * static_cast<std::size_t>(height));
  }
  RowBatch Buffer() override { return {room_.data(), std::min(16, left_)}; }
  void Commit(std::int32_t rows) override {
    kept.insert(kept.end(), room_.begin(),
                room_.begin() + static_cast<std::ptrdiff_t>(width_ * static_cast<std::size_t>(rows)));
    left_ -= rows;
    committed += rows;
  }
  bool RowsMayHurry() const override { return committed >= hurry_from_; }

  std::int32_t committed = 0;
  std::vector<TPixel> kept;

 private:
  std::int32_t hurry_from_;
  std::size_t width_ = 0;
  std::int32_t left_ = 0;
  std::vector<TPixel> room_;
};

constexpr std::int32_t kNeverHurry = std::numeric_limits<std::int32_t>::max();

struct RowsOutcome {
  bool ok = false;
  FailureKind kind = FailureKind::Corrupt;
  std::string reason;
  std::int32_t committed = 0;
  std::vector<TPixel> kept;
  friend bool operator==(const RowsOutcome&, const RowsOutcome&) = default;
};

RowsOutcome RowsOf(const PngBytes& bytes, Tuning tuning, PathsTaken& paths,
                   std::int32_t hurry_from = 0) {
  tuning.paths = &paths;
  KeptRows sink(hurry_from);
  RowsOutcome outcome;
  try {
    CheckedPng png(bytes, Limits(kMaxBitmapPixels, tuning));
    png.DecodeRows(sink);
    outcome.ok = true;
  } catch (const RasterError& e) {
    outcome.kind = e.kind();
    outcome.reason = e.reason();
  }
  outcome.committed = sink.committed;
  outcome.kept = std::move(sink.kept);
  return outcome;
}

// The inflaters the rows may come from, each with its helpers besides the
// split: zlib alone, or ISA-L judged by zlib.
struct RowsWay {
  const char* name;
  Tuning tuning;
  PathsTaken::Rows rows;
  int helpers;
};

std::vector<RowsWay> RowsWays() {
  std::vector<RowsWay> ways = {{"zlib", Tuning{}, PathsTaken::Rows::kZlib, 0}};
  if (LenientRunsOnIsal())
    ways.push_back({"judged", Tuning{.decoder_helper = true, .inflater = Inflater::kIsal},
                    PathsTaken::Rows::kIsal, 1});
  return ways;
}

// The rows go over to a helper's inflate at the first batch from which the
// sink lets them hurry: from the first on, from the second (rows 65 on, the
// 64 before it committed, its first row filtered Up), or never. They come
// out the same: across the hand-over the row above is the one inflated in
// place.
TEST(PngPaths, RowsSplitFromTheBatchTheSinkLetsThemHurry) {
  const ByteVec png = PngAround(ZlibStream(FilteredImage()));
  const std::vector<TPixel> expected = ExpectedPixels();
  for (const RowsWay& way : RowsWays()) {
    SCOPED_TRACE(way.name);
    for (const std::int32_t hurry_from : {0, 64, kNeverHurry}) {
      SCOPED_TRACE(hurry_from);
      Tuning tuning = way.tuning;
      tuning.split_rows = true;
      PathsTaken paths;
      const RowsOutcome got = RowsOf(PngBytes(png), tuning, paths, hurry_from);
      ASSERT_TRUE(got.ok) << got.reason;
      EXPECT_EQ(got.committed, static_cast<std::int32_t>(kSide));
      EXPECT_TRUE(got.kept == expected);
      const bool split = hurry_from != kNeverHurry;
      EXPECT_EQ(paths.png_rows_split, split);
      EXPECT_EQ(paths.helper_threads, way.helpers + (split ? 1 : 0));
      EXPECT_EQ(paths.png_rows, way.rows);
    }
  }
}

// Where the process cannot spare the helper, the rows are inflated on
// their own thread, with the same pixels. In a child held to less than a
// job's reserve beyond what it has mapped.
TEST(PngPaths, RowsStayOnOneThreadWhereTheHelperCannotBeHad) {
#if defined(QIM_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  const ByteVec png = PngAround(ZlibStream(FilteredImage()));
  const std::vector<TPixel> expected = ExpectedPixels();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) ::_exit(10);
    std::fclose(statm);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) +
                     kJobReserveBytes - (std::uint64_t{1} << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
    PathsTaken paths;
    const RowsOutcome got = RowsOf(PngBytes(png), Tuning{.split_rows = true}, paths);
    if (!got.ok || !(got.kept == expected)) ::_exit(11);
    ::_exit(paths.png_rows_split || paths.helper_threads != 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A fault in the middle of the stream, met with the rows split, fails as
// on one thread after the same rows. The sink takes 16 rows at a time, and
// a batch is committed once the row after it is asked for: rows that fail
// at row r leave 16 * floor((r - 1) / 16) committed.
struct MidStreamFault {
  const char* name;
  ByteVec png;
  const char* reason;
  std::int32_t committed;  // where every inflater meets the fault at one byte
  bool isal_takes_it;      // then the judge stops ISA-L's rows, wherever they are
};

std::vector<MidStreamFault> MidStreamFaults() {
  const ByteVec filtered = FilteredImage();
  std::vector<MidStreamFault> faults;
  faults.push_back({"bad filter in row 500", PngAround(ZlibStream(FilteredImage(500))),
                    "png: bad filter", 496, false});
  // A sound stream that ends after row 600.
  const ByteVec first_rows(filtered.begin(), filtered.begin() + 600 * kStride);
  faults.push_back({"image data for 600 rows", PngAround(ZlibStream(first_rows)),
                    "png: not enough image data", 592, false});
  ByteVec bad_adler = ZlibStream(filtered);
  bad_adler.back() ^= 0x01;
  faults.push_back({"bad Adler-32 after every row", PngAround(bad_adler, bad_adler.size() - 4),
                    "png: bad zlib data", 992, false});
  const std::size_t at = 500 * kStride + 10;
  const std::size_t before = 2 + RawDeflate(filtered.data(), at, Z_SYNC_FLUSH).size();
  faults.push_back({"incomplete code in row 500",
                    PngAround(StreamWithIncompleteCodeAt(filtered, at), before),
                    "png: bad zlib data", 496, true});
  return faults;
}

TEST(PngJudge, MidStreamFaultsCommitTheRowsOfOneThreadWithTheRowsSplit) {
  const std::vector<TPixel> expected = ExpectedPixels();
  const test::TempDir dir;
  for (const MidStreamFault& fault : MidStreamFaults()) {
    SCOPED_TRACE(fault.name);
    test::WriteFile(dir / "f.png", fault.png);
    const OpenedFile file((dir / "f.png").string());
    for (const PngBytes& bytes : {PngBytes(fault.png), PngBytes(file)}) {
      SCOPED_TRACE(bytes.in_memory() ? "in memory" : "from a file");
      for (const RowsWay& way : RowsWays()) {
        SCOPED_TRACE(way.name);
        PathsTaken one_paths, split_paths;
        const RowsOutcome one = RowsOf(bytes, way.tuning, one_paths);
        Tuning split = way.tuning;
        split.split_rows = true;
        const RowsOutcome got = RowsOf(bytes, split, split_paths);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.kind, FailureKind::Corrupt);
        EXPECT_EQ(got.reason, fault.reason);
        EXPECT_EQ(split_paths.helper_threads, one_paths.helper_threads + 1);
        // ISA-L's rows run on past zlib's refusal until the judge stops
        // them, on one thread as on two.
        if (fault.isal_takes_it && way.rows != PathsTaken::Rows::kZlib) continue;
        EXPECT_EQ(got.committed, fault.committed);
        EXPECT_TRUE(std::equal(got.kept.begin(), got.kept.end(), expected.begin()));
        EXPECT_TRUE(got == one);
      }
    }
  }
}

}  // namespace
}  // namespace qim

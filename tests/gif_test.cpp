#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using namespace test;

std::vector<std::uint8_t> GifFixture(const std::string& name) {
  return ReadFile(Fixture("gif/" + name));
}

// Expected pixels as R, G, B, A bytes row by row: the reference tool's file
// (`convert x.gif -depth 8 rgba:x.rgba`), or worked out from the gifbuild
// text or the bytes.
FormatCase Golden(const std::string& name, const std::string& file, std::int32_t width,
                  std::int32_t height, const std::string& rgba_file, const Data& rgba) {
  return Decodes(name, LoadedAs(FromFixture("gif/" + file), "x.gif"),
                 rgba_file.empty() ? RgbaBytes(width, height, rgba)
                                   : Reference("gif/" + rgba_file, width, height));
}

class GifGolden : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GifGolden, DecodesToExpectedPixels) { ExpectDecodes(GetParam()); }

constexpr std::uint8_t T = 0;  // alpha of a pixel left transparent

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GifGolden,
    ::testing::Values(
        Golden("Plain", "plain.gif", 7, 6, "plain.rgba", {}),
        Golden("TransparentIndex", "transparent.gif", 7, 6, "transparent.rgba", {}),
        // giflib has already put the rows in order; a second reordering shows here.
        Golden("InterlacedEqualsPlain", "interlaced.gif", 7, 6, "plain.rgba", {}),
        Golden("AnimationGivesFirstFrame", "anim.gif", 7, 6, "anim_first.rgba", {}),
        Golden("LocalColourTableWins", "local_colour_table.gif", 3, 2, "",
               {10,  20,  30,  255, 40, 50, 60, 255, 70, 80, 90, 255,
                100, 110, 120, 255, 70, 80, 90, 255, 40, 50, 60, 255}),
        // 3x3 frame at (2, 1) on a 4x3 screen: its right column and bottom row
        // fall outside. ImageMagick fills the rest with the background colour;
        // our canvas stays transparent.
        Golden("FramePastScreenEdgeIsCut", "frame_past_screen_edge.gif", 4, 3, "",
               {0, 0, 0, T, 0, 0, 0, T, 0,   0,   0, T,   0, 0,   0,   T,
                0, 0, 0, T, 0, 0, 0, T, 255, 0,   0, 255, 0, 255, 0,   255,
                0, 0, 0, T, 0, 0, 0, T, 0,   255, 0, 255, 0, 0,   255, 255}),
        // A 0x0 screen takes the frame's right and bottom edges: 2x2 at (1, 0).
        Golden("ZeroScreenTakesFrameExtent", "zero_screen.gif", 3, 2, "",
               {0, 0, 0, T, 255, 0, 0,   255, 0,   0, 255, 255,
                0, 0, 0, T, 0,   0, 255, 255, 255, 0, 0,   255}),
        // Indexes 2 and 15 against a two-entry table (giflib's own dump shows
        // 0 1 2 f). ImageMagick maps them to entry 0; our rule is opaque black.
        Golden("IndexPastTableIsOpaqueBlack", "index_past_table.gif", 4, 1, "",
               {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}),
        // A 40x40 checkerboard frame on a 2x2 screen.
        Golden("FrameLargerThanScreen", "frame_larger_than_screen.gif", 2, 2, "",
               {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}),
        // Frames that are never shown are not decompressed: broken LZW codes,
        // data that ends early, or nearly 2^31 pixels' worth in 54 bytes. The
        // graphics control block in front of the hidden frame is not frame 0's.
        Golden("HiddenFrameWithBadLzw", "hidden_frame_bad_lzw.gif", 2, 2, "",
               {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}),
        Golden("HiddenFrameWithShortLzw", "hidden_frame_short_lzw.gif", 2, 2, "",
               {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}),
        Golden("HiddenHugeFrame", "hidden_huge_frame.gif", 2, 2, "",
               {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255}),
        // A 65500x32785 frame on a 1x1 screen, 392 bytes: one row is decoded.
        Golden("BigFrameOnSmallScreen", "big_frame_on_small_screen.gif", 1, 1, "",
               {0, 0, 255, 255}),
        // Neither are the rows of frame 0 below the screen: this 4x4 frame's
        // data ends after the two rows a 4x2 screen shows.
        Golden("RowsBelowScreenNotDecoded", "rows_past_screen_short_lzw.gif", 4, 2,
               "", {255, 0, 0,   255, 0,   0, 255, 255, 255, 0, 0,   255, 0,   0, 255, 255,
                    0,   0, 255, 255, 255, 0, 0,   255, 0,   0, 255, 255, 255, 0, 0,   255}),
        // Frame 0 lies right of the screen: nothing of it is drawn or
        // decompressed, and the second frame does not stand in for it.
        Golden("FrameOffScreenLeavesItTransparent", "frame_off_screen.gif", 2, 2, "",
               {0, 0, 0, T, 0, 0, 0, T, 0, 0, 0, T, 0, 0, 0, T}),
        // 5x20 interlaced frame on a 3x3 screen, index y % 2 where x < 3:
        // screen row 1 is the first row of the last pass.
        Golden("InterlacedFramePastScreen", "interlaced_past_screen.gif", 3, 3, "",
               {255, 0, 0, 255, 255, 0,   0, 255, 255, 0,   0, 255, 0,   0,   255, 255, 0,  0, 255,
                255, 0, 0, 255, 255, 255, 0, 0,   255, 255, 0, 0,   255, 255, 0,   0,   255}),
        // Two graphics control blocks in front of frame 0 (index 1, then 0
        // transparent): the first decides.
        Golden("FirstGraphicsControlBlockCounts", "first_gcb_counts.gif", 2, 1, "",
               {255, 0, 0, 255, 0, 0, 0, T}),
        // The first one is 3 bytes long and so gives no transparent index;
        // the valid one behind it does not count either.
        Golden("MalformedFirstGraphicsControlBlock", "first_gcb_malformed.gif", 2, 1, "",
               {255, 0, 0, 255, 0, 0, 255, 255})),
    ParamName{});

// A comment extension whose first sub-block is the terminator, right in
// front of frame 0 (a test image of another project's): ImageMagick's pixels.
TEST(Gif, ExtensionWithoutSubBlocksEndsAtItsTerminator) {
  ExpectDecodes(Decodes("CommentWithoutSubBlocks",
                        FromFixture((SharedTestData() / "peer" /
                                     "gif-comment-without-subblocks.gif").string()),
                        Reference("gif/comment_without_subblocks.rgba.gz", 128, 128)));
}

FormatCase Fails(const std::string& name, const std::string& file, FailureKind kind,
                 const char* reason) {
  return Refused(name, LoadedAs(FromFixture("gif/" + file), "x.gif"), kind, reason);
}

FormatCase FailsCut(const std::string& name, const std::string& file, std::size_t keep,
                    FailureKind kind, const char* reason) {
  return Refused(name, Cut(LoadedAs(FromFixture("gif/" + file), "x.gif"), keep), kind, reason);
}

class GifRejects : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GifRejects, FailsToLoad) { ExpectRefused(GetParam()); }

// giflib reads the screen and the global colour table when the file is
// opened, so a cut there is a bad header; later cuts end the data.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, GifRejects,
    ::testing::Values(
        Fails("NoColourTable", "no_colour_table.gif", FailureKind::Corrupt, "gif: no colour table"),
        Fails("HugeFrameInTinyFile", "huge_frame.gif", FailureKind::TooLarge, "too large"),
        FailsCut("TruncatedInSignature", "plain.gif", 5, FailureKind::Truncated, "gif: bad header"),
        FailsCut("TruncatedAfterScreen", "plain.gif", 13, FailureKind::Truncated,
                 "gif: bad header"),
        FailsCut("TruncatedInColourTable", "plain.gif", 30, FailureKind::Truncated,
                 "gif: bad header"),
        FailsCut("TruncatedInPixels", "plain.gif", 90, FailureKind::Truncated, "gif: bad data"),
        FailsCut("TruncatedBeforeTrailer", "plain.gif", 102, FailureKind::Truncated,
                 "gif: bad data"),
        // Damage in a later frame fails the whole file.
        FailsCut("TruncatedInSecondFrame", "anim.gif", 200, FailureKind::Truncated,
                 "gif: bad data"),
        // 4x3 screen, 3x3 frame: only the screen exceeds the limit.
        Refused("ScreenOverLimit",
                WithLimit(LoadedAs(FromFixture("gif/frame_past_screen_edge.gif"), "x.gif"), 11),
                FailureKind::TooLarge, "too large"),
        // A hidden frame's sub-blocks are walked: here a length runs past the end.
        Fails("HiddenFrameBlocksTruncated", "hidden_frame_bad_blocks.gif", FailureKind::Truncated,
              "gif: bad data"),
        Fails("HiddenFrameWithoutPixels", "hidden_frame_empty.gif", FailureKind::Corrupt,
              "gif: bad frame"),
        // A comment of no sub-blocks, then a stray zero where a record must start.
        Fails("StrayZeroAfterExtensionWithoutSubBlocks", "frame_behind_empty_sub_block.gif",
              FailureKind::Corrupt, "gif: bad data")),
    ParamName{});

TEST(Gif, ScreenAtTheLimitLoads) {
  EXPECT_EQ(DecodeImageData("x.gif", GifFixture("frame_past_screen_edge.gif"), Limits{12}).Width(),
            4);
}

// Only the screen counts against the limit: a 40x40 frame on a 2x2 screen is
// read one row at a time.
TEST(Gif, FrameLargerThanTheLimitOnASmallScreenLoads) {
  EXPECT_TRUE(LoadOutcomeOf("x.gif", GifFixture("frame_larger_than_screen.gif"), Limits{4}).loaded);
}

// A 4096-wide screen around 1x1 frames, each with 5 bytes of image data (two
// sub-blocks and the terminator), behind a 64 KiB comment and, in front of
// each later frame, a graphics control block. Beyond the free 2^24 pixels
// each of those bytes pays for 16,384: 4096 x 4116 at most with one frame,
// 4096 x 4136 with two. The extensions pay for nothing.
std::vector<std::uint8_t> ScreenAroundOnePixel(std::uint16_t height, int frames) {
  std::vector<std::uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x10,
                                 std::uint8_t(height), std::uint8_t(height >> 8),
                                 0x80, 0, 0, 10, 20, 30, 255, 255, 255};
  f.insert(f.end(), {0x21, 0xFE});
  for (int i = 0; i < 257; ++i) {
    f.push_back(255);
    f.insert(f.end(), 255, 'c');
  }
  f.push_back(0);
  for (int i = 0; i < frames; ++i) {
    if (i > 0) f.insert(f.end(), {0x21, 0xF9, 0x04, 0, 0, 0, 0, 0x00});
    // 1x1 at (0, 0), minimum code size 2: Clear, index 0, End in 3-bit
    // codes, split over two sub-blocks.
    f.insert(f.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x01, 0x44, 0x01, 0x01, 0x00});
  }
  f.push_back(0x3B);
  return f;
}

TEST(Gif, OnlyImageDataPaysForTheScreen) {
  for (const auto& [count, rows] : {std::pair{1, 4116}, std::pair{2, 4136}}) {
    SCOPED_TRACE(count);
    const int frames = count;
    const auto height = static_cast<std::uint16_t>(rows);
    const TBitmap at = DecodeImageData("x.gif", ScreenAroundOnePixel(height, frames));
    EXPECT_EQ(at.Height(), rows);
    EXPECT_EQ(at.At(0, 0), (TPixel{30, 20, 10, 255}));  // colour 0 is R 10, G 20, B 30
    EXPECT_TRUE(FailsWith(
        [&] { (void)DecodeImageData("x.gif", ScreenAroundOnePixel(height + 1, frames)); },
        FailureKind::TooLarge, "too large"));
  }
}

// 200,000 comment extensions in front of frame 0 (1 MB), then a graphics
// control block making index 1 transparent: nothing is kept per extension,
// and the control block behind them all still counts.
TEST(Gif, ManyExtensionsBeforeTheFrame) {
  std::vector<std::uint8_t> file = GifFixture("first_gcb_counts.gif");
  const std::vector<std::uint8_t> comment = {0x21, 0xFE, 0x01, 'x', 0x00};
  constexpr std::size_t kScreenEnd = 19;  // header, screen descriptor, two colours
  ASSERT_EQ(file[kScreenEnd], 0x21);
  std::vector<std::uint8_t> many;
  many.reserve(comment.size() * 200000);
  for (int i = 0; i < 200000; ++i) many.insert(many.end(), comment.begin(), comment.end());
  file.insert(file.begin() + kScreenEnd, many.begin(), many.end());
  EXPECT_TRUE(
      PixelsMatch(DecodeImageData("x.gif", file), RgbaBytes(2, 1, {255, 0, 0, 255, 0, 0, 0, T})));
}

// 64,000 hidden 1x1 frames (960 KB) behind the first: no frame list grows
// with them, and the first frame is the picture.
TEST(Gif, ManyFramesBehindTheFirst) {
  std::vector<std::uint8_t> file = GifFixture("first_gcb_counts.gif");
  ASSERT_EQ(file.back(), 0x3B);
  file.pop_back();
  // 1x1 at (0, 0), minimum code size 4: Clear, index 1, End in 5-bit codes.
  const std::vector<std::uint8_t> frame = {0x2C, 0, 0,    0,    0,    1,    0,   1,
                                           0,    0, 0x04, 0x02, 0x30, 0x44, 0x00};
  file.reserve(file.size() + frame.size() * 64000 + 1);
  for (int i = 0; i < 64000; ++i) file.insert(file.end(), frame.begin(), frame.end());
  file.push_back(0x3B);
  EXPECT_TRUE(
      PixelsMatch(DecodeImageData("x.gif", file), RgbaBytes(2, 1, {255, 0, 0, 255, 0, 0, 0, T})));
}

// ---------------------------------------------------------------------------
// giflib's whole-file reader as the reference the record walk is held
// against: DGifSlurp, then the same mapping onto the screen.

int ReadReferenceBytes(GifFileType* gif, GifByteType* buffer, int length) {
  auto* rest = static_cast<std::span<const std::uint8_t>*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), rest->size());
  std::memcpy(buffer, rest->data(), n);
  *rest = rest->subspan(n);
  return static_cast<int>(n);
}

struct SlurpOutcome {
  std::optional<TBitmap> bitmap;
  int error = 0;        // giflib's error code when DGifSlurp failed
  int frames_read = 0;  // frames DGifSlurp had started when it stopped
};

// DGifSlurp asks for one more sub-block after an extension whose first one
// is already the terminator, so it is handed a copy in which each such
// extension is followed by a second terminator: there it ends where it should.
std::vector<std::uint8_t> WithEmptyExtensionsClosedTwice(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  std::vector<std::size_t> closes;
  try {
    ByteReader in(data);
    const auto skip_table = [&](std::uint8_t flags) {
      if (flags & 0x80) in.skip(3u * (2u << (flags & 7)));
    };
    const auto skip_sub_blocks = [&] {
      while (const std::uint8_t n = in.u8()) in.skip(n);
    };
    in.skip(10);
    const std::uint8_t screen_flags = in.u8();
    in.skip(2);
    skip_table(screen_flags);
    for (;;) {
      const std::uint8_t block = in.u8();
      if (block == 0x21) {
        in.skip(1);
        const std::uint8_t first = in.u8();
        if (first == 0) {
          closes.push_back(in.position());
        } else {
          in.skip(first);
          skip_sub_blocks();
        }
      } else if (block == 0x2C) {
        in.skip(8);
        skip_table(in.u8());
        in.skip(1);
        skip_sub_blocks();
      } else {
        break;
      }
    }
  } catch (const RasterError&) {
  }
  for (auto at = closes.rbegin(); at != closes.rend(); ++at)
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*at), 0x00);
  return out;
}

SlurpOutcome SlurpReference(std::span<const std::uint8_t> original, const Limits& limits) {
  SlurpOutcome out;
  int error = 0;
  const std::vector<std::uint8_t> data = WithEmptyExtensionsClosedTwice(original);
  std::span<const std::uint8_t> rest = data;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(
      DGifOpen(&rest, ReadReferenceBytes, &error), [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
      });
  if (!gif) return out;
  const bool slurped = DGifSlurp(gif.get()) == GIF_OK;
  out.error = gif->Error;
  out.frames_read = gif->ImageCount;
  if (!slurped || gif->ImageCount < 1) return out;

  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& d = frame.ImageDesc;
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
  if (map == nullptr) return out;
  const std::int64_t width = gif->SWidth > 0 ? gif->SWidth : std::int64_t{d.Left} + d.Width;
  const std::int64_t height = gif->SHeight > 0 ? gif->SHeight : std::int64_t{d.Top} + d.Height;
  if (width <= 0 || height <= 0 || std::uint64_t(width * height) > limits.max_pixels) return out;

  GraphicsControlBlock gcb;
  const int transparent = DGifSavedExtensionToGCB(gif.get(), 0, &gcb) == GIF_OK
                              ? gcb.TransparentColor
                              : NO_TRANSPARENT_COLOR;
  TBitmap canvas =
      NewBlankBitmap(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  for (int y = 0; y < d.Height && d.Top + y < height; ++y)
    for (int x = 0; x < d.Width && d.Left + x < width; ++x) {
      const int index = frame.RasterBits[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)];
      const GifColorType* c = index < map->ColorCount ? &map->Colors[index] : nullptr;
      canvas.At(d.Left + x, d.Top + y) = index == transparent ? TPixel{0, 0, 0, 0}
                                         : c != nullptr ? TPixel{c->Blue, c->Green, c->Red, 255}
                                                        : TPixel{0, 0, 0, 255};
    }
  out.bitmap = std::move(canvas);
  return out;
}

std::optional<TBitmap> WalkUnderTest(std::span<const std::uint8_t> data, const Limits& limits) {
  try {
    return DecodeGif(data, limits);
  } catch (const RasterError&) {
    return std::nullopt;
  }
}

// DGifSlurp allocates every frame at its declared size; the reference is run
// only where that stays small.
std::uint64_t DeclaredFramePixels(std::span<const std::uint8_t> data) {
  std::uint64_t total = 0;
  try {
    ByteReader in(data);
    const auto skip_table = [&](std::uint8_t flags) {
      if (flags & 0x80) in.skip(3u * (2u << (flags & 7)));
    };
    const auto skip_sub_blocks = [&] {
      while (const std::uint8_t n = in.u8()) in.skip(n);
    };
    in.skip(10);
    const std::uint8_t screen_flags = in.u8();
    in.skip(2);
    skip_table(screen_flags);
    for (;;) {
      const std::uint8_t block = in.u8();
      if (block == 0x21) {
        in.skip(1);
        if (const std::uint8_t first = in.u8()) {
          in.skip(first);
          skip_sub_blocks();
        }
      } else if (block == 0x2C) {
        in.skip(4);
        const std::uint64_t w = in.u16le(), h = in.u16le();
        if (w * h <= 0x7FFFFFFFu) total += w * h;  // larger ones DGifSlurp refuses unallocated
        skip_table(in.u8());
        in.skip(1);
        skip_sub_blocks();
      } else {
        break;
      }
    }
  } catch (const RasterError&) {
  }
  return total;
}

// Where the walk loads a file that DGifSlurp refuses, the refusal must come
// from LZW data the walk never decompresses; each such file says why.
const std::map<std::string, std::string>& ExpectedVerdictChanges() {
  static const std::map<std::string, std::string> changes = {
      {"hidden_frame_bad_lzw.gif", "a code past the table in hidden frame 1"},
      {"hidden_frame_short_lzw.gif", "hidden frame 1's data ends after 3 of its 4 pixels"},
      {"rows_past_screen_short_lzw.gif", "frame 0's data ends after the 2 rows on the screen"},
      {"frame_off_screen.gif", "a code past the table in frame 0, which lies off the screen"},
  };
  return changes;
}

// Files DGifSlurp cannot be asked to read: it would allocate gigabytes.
const std::map<std::string, std::string>& NotComparable() {
  static const std::map<std::string, std::string> files = {
      {"hidden_huge_frame.gif", "a hidden frame of nearly 2^31 pixels"},
      {"gif-hidden-huge-frame", "a hidden frame of nearly 2^31 pixels"},
      {"big_frame_on_small_screen.gif", "frame 0 of nearly 2^31 pixels on a 1x1 screen"},
      {"gif-big-frame-on-small-screen", "frame 0 of nearly 2^31 pixels on a 1x1 screen"},
  };
  return files;
}

std::vector<std::filesystem::path> EveryGifSample() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path peer = SharedTestData() / "peer";
  for (const auto& dir : {Fixture("gif"), peer, test::SourceDir() / "fuzz" / "corpus" / "gif",
                          test::SourceDir() / "fuzz" / "regressions" / "gif"})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file() &&
          ((dir != Fixture("gif") && dir != peer) || e.path().extension() == ".gif"))
        files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool SameBitmap(const TBitmap& a, const TBitmap& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Pixels().data(), b.Pixels().data(), a.PixelCount() * sizeof(TPixel)) == 0;
}

TEST(Gif, RecordWalkAgreesWithDGifSlurp) {
  const Limits limits{1u << 22};
  int compared = 0, loaded = 0;
  for (const auto& path : EveryGifSample()) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> data = ReadFile(path);
    const std::optional<TBitmap> walked = WalkUnderTest(data, limits);
    if (NotComparable().count(name)) {
      EXPECT_TRUE(walked.has_value());
      continue;
    }
    ASSERT_LE(DeclaredFramePixels(data), std::uint64_t{1} << 28)
        << "DGifSlurp would hold too much; list the file as not comparable";
    const SlurpOutcome slurped = SlurpReference(data, limits);
    ++compared;
    const auto change = ExpectedVerdictChanges().find(name);
    if (change == ExpectedVerdictChanges().end()) {
      ASSERT_EQ(walked.has_value(), slurped.bitmap.has_value()) << "giflib error " << slurped.error;
      if (walked) {
        ++loaded;
        EXPECT_TRUE(SameBitmap(*walked, *slurped.bitmap));
      }
    } else {
      SCOPED_TRACE(change->second);
      EXPECT_TRUE(walked.has_value());
      EXPECT_FALSE(slurped.bitmap.has_value());
      EXPECT_TRUE(slurped.error == D_GIF_ERR_IMAGE_DEFECT ||
                  slurped.error == D_GIF_ERR_EOF_TOO_SOON)
          << "giflib error " << slurped.error << " in frame " << slurped.frames_read - 1
          << " is not an LZW one";
    }
  }
  EXPECT_GT(compared, 60);
  EXPECT_GT(loaded, 20);
}

// Single-byte changes of the fixtures that exercise the walk's paths: the
// walk and DGifSlurp must agree on each, except where DGifSlurp's refusal is
// LZW damage in data the walk never decompresses.
TEST(Gif, RecordWalkAgreesWithDGifSlurpOnChangedBytes) {
  const Limits limits{1u << 22};
  int loaded = 0, lzw_only = 0;
  for (const char* file : {"anim.gif", "interlaced_past_screen.gif", "first_gcb_counts.gif",
                           "rows_past_screen_short_lzw.gif", "hidden_frame_bad_lzw.gif",
                           "local_colour_table.gif", "zero_screen.gif"}) {
    const std::vector<std::uint8_t> original = GifFixture(file);
    for (std::size_t at = 0; at < original.size(); ++at) {
      const std::uint8_t b = original[at];
      for (const std::uint8_t value :
           {std::uint8_t(0x00), std::uint8_t(0x01), std::uint8_t(0x21), std::uint8_t(0x2C),
            std::uint8_t(0x3B), std::uint8_t(0xFF), std::uint8_t(b ^ 0x80), std::uint8_t(b + 1)}) {
        if (value == b) continue;
        std::vector<std::uint8_t> data = original;
        data[at] = value;
        if (DeclaredFramePixels(data) > std::uint64_t{1} << 28) continue;
        SCOPED_TRACE(std::string(file) + " byte " + std::to_string(at) + " = " +
                     std::to_string(value));
        const std::optional<TBitmap> walked = WalkUnderTest(data, limits);
        const SlurpOutcome slurped = SlurpReference(data, limits);
        if (walked && !slurped.bitmap) {
          ++lzw_only;
          EXPECT_TRUE(slurped.error == D_GIF_ERR_IMAGE_DEFECT ||
                      slurped.error == D_GIF_ERR_EOF_TOO_SOON)
              << "giflib error " << slurped.error;
          continue;
        }
        ASSERT_EQ(walked.has_value(), slurped.bitmap.has_value())
            << "giflib error " << slurped.error;
        if (walked) {
          ++loaded;
          EXPECT_TRUE(SameBitmap(*walked, *slurped.bitmap));
        }
      }
    }
  }
  EXPECT_GT(loaded, 1000);
  EXPECT_GT(lzw_only, 100);
}

}  // namespace
}  // namespace qim

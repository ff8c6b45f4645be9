// A file may declare 2^24 pixels for nothing and more for each byte that
// carries its image's data, at its format's price; anything beyond fails as
// "too large", and padding pays for nothing. Every file here is built byte
// by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "QorImgMan/statuses.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/image_file.h"
#include "raster/limits.h"
#include "raster/raster_error.h"
#include "raster/pipeline/row_sink.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Files padded to this size declare one row more than 65,536 pixels per
// byte of the whole file would pay for (4096 x 6656): padding must not pay.
constexpr std::size_t kFileSize = 160;
constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kRowsAtBound = 4096 + 16 * kFileSize;

void Le16(Bytes8& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
void Le32(Bytes8& out, std::uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}
void Be16(Bytes8& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
}
void Append(Bytes8& out, const Bytes8& more) { out.insert(out.end(), more.begin(), more.end()); }

// ---------------------------------------------------------------- JPEG

void JpegSegment(Bytes8& out, std::uint8_t marker, const Bytes8& payload) {
  out.insert(out.end(), {0xFF, marker});
  Be16(out, static_cast<std::uint32_t>(payload.size() + 2));
  Append(out, payload);
}

// One grey component and Huffman tables of a single 1-bit code: the file
// ends right after its first scan header, and the decoder fills the image.
Bytes8 CutJpeg(std::uint8_t frame_marker, bool with_ac_table, std::uint32_t width,
               std::uint32_t height, std::size_t pad) {
  Bytes8 f{0xFF, 0xD8};
  if (pad > 0) JpegSegment(f, 0xFE, Bytes8(pad - 4, 'c'));  // a comment of `pad` bytes in all
  Bytes8 dqt{0x00};
  dqt.resize(65, 1);
  JpegSegment(f, 0xDB, dqt);
  Bytes8 sof{8};
  Be16(sof, height);
  Be16(sof, width);
  sof.insert(sof.end(), {1, 1, 0x11, 0});
  JpegSegment(f, frame_marker, sof);
  const Bytes8 one_code{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  Bytes8 dc{0x00};
  Append(dc, one_code);
  JpegSegment(f, 0xC4, dc);
  if (with_ac_table) {
    Bytes8 ac{0x10};
    Append(ac, one_code);
    JpegSegment(f, 0xC4, ac);
  }
  const std::uint8_t last_coefficient = with_ac_table ? 63 : 0;
  JpegSegment(f, 0xDA, {1, 1, 0x00, 0, last_coefficient, 0});
  return f;
}

Bytes8 BaselineJpeg(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  return CutJpeg(0xC0, true, w, h, pad);
}
Bytes8 ProgressiveJpeg(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  return CutJpeg(0xC2, false, w, h, pad);  // its first scan: DC only
}

// ---------------------------------------------------------------- others

// RLE8 holding nothing but "end of bitmap"; trailing bytes after it are ignored.
Bytes8 EmptyRleBmp(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  Bytes8 f{'B', 'M'};
  Le32(f, static_cast<std::uint32_t>(60 + pad));
  Le32(f, 0);
  Le32(f, 58);  // pixel data offset: after one palette entry
  for (std::uint32_t v : {40u, w, h}) Le32(f, v);
  Le16(f, 1);
  Le16(f, 8);
  for (std::uint32_t v : {1u, 2u, 0u, 0u, 1u, 0u}) Le32(f, v);  // RLE8, 2 bytes, 1 colour
  Le32(f, 0x00FF0000);
  f.insert(f.end(), {0x00, 0x01});
  f.resize(f.size() + pad);
  return f;
}

// One-bit grey with almost no image data, padded by a private chunk
// (`pad` is 0 or at least the 12 bytes of a chunk's frame).
Bytes8 TinyPng(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  std::vector<std::pair<std::string, Bytes8>> extra;
  if (pad > 0) extra.emplace_back("prVt", Bytes8(pad - 12, 'p'));
  return test::MakePng(w, h, 1, 0, {0}, extra);
}

Bytes8 IconWithTinyPng(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  const Bytes8 png = TinyPng(w, h, pad);
  Bytes8 f;
  for (std::uint32_t v : {0u, 1u, 1u}) Le16(f, v);
  f.insert(f.end(), {0, 0, 0, 0});  // 256 x 256, no palette
  Le16(f, 1);
  Le16(f, 32);
  Le32(f, static_cast<std::uint32_t>(png.size()));
  Le32(f, 22);
  Append(f, png);
  return f;
}

// ---------------------------------------------------------------- cases

using Builder = Bytes8 (*)(std::uint32_t width, std::uint32_t height, std::size_t pad);

struct SizeCase {
  const char* name;
  const char* file_name;
  Builder build;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// The file `build` makes for this size, padded to kFileSize bytes.
Bytes8 FileOfBoundSize(const SizeCase& c, std::uint32_t width, std::uint32_t height) {
  const std::size_t bare = c.build(width, height, 0).size();
  EXPECT_LT(bare, kFileSize);
  Bytes8 f = c.build(width, height, kFileSize - bare);
  EXPECT_EQ(f.size(), kFileSize);
  return f;
}

// PNG's own check (deflate expands at most 1032 to 1) refuses long before the
// price, so only the far side can be shown: a canvas its few IDAT bytes do not
// pay for is refused before its data is looked at, whatever the padding.
TEST(DeclaredSizeOfPng, AboveTheBoundIsTooLargeBeforeItsDataIsChecked) {
  for (const SizeCase& c : {SizeCase{"png", "a.png", TinyPng},
                            SizeCase{"icon holding a png", "a.ico", IconWithTinyPng}}) {
    const Bytes8 above = FileOfBoundSize(c, kWidth, kRowsAtBound + 1);
    EXPECT_TRUE(test::FailsWith([&] { return DecodeImageData(c.file_name, above); },
                                FailureKind::TooLarge, "too large"))
        << c.name;
  }
}

TEST(DeclaredSize, HugeDataDoesNotOverflowThePrice) {
  EXPECT_EQ(PixelsPaidForData(0, 4096), std::uint64_t{1} << 24);
  EXPECT_EQ(PixelsPaidForData(3, 10), (std::uint64_t{1} << 24) + 30);
  EXPECT_EQ(PixelsPaidForData(UINT64_MAX, 2), UINT64_MAX);
  EXPECT_EQ(PixelsPaidForData(UINT64_MAX - (std::uint64_t{1} << 23), 1), UINT64_MAX);
}

TEST(DeclaredSize, ProgramRefusesAnUnpaidCanvasAsALoadFailure) {
  const test::TempDir dir;
  test::WriteFile(dir / "empty.bmp", FileOfBoundSize({"bmp", "", EmptyRleBmp}, kWidth,
                                                      kRowsAtBound + 1));
  const test::RunResult r = test::RunQorimgman(
      {"PNG_TO_JPG", "O=" + (dir / "empty.bmp").string(), "D=" + (dir / "out.jpg").string()});
  EXPECT_EQ(r.status, ShellStatus(PngToJpgStatus::OriginNotLoaded));
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg"));
}

// ---------------------------------------------------------------- JPEG's own price

// A JPEG pays only with its entropy-coded bytes: 2^24 pixels for nothing and
// 4,096 more per byte, so 2,048 bytes pay for 4096 x (4096 + 2048). Zero
// bytes after the scan header are one-bit codes the decoder reads as data.
constexpr std::size_t kJpegDataBytes = 2048;
constexpr std::uint32_t kJpegRowsAtBound = 4096 + kJpegDataBytes;

Bytes8 WithData(Bytes8 f, std::size_t data_bytes) {
  f.resize(f.size() + data_bytes, 0x00);
  return f;
}

// Fails any decode that gets as far as taking room for its rows.
class NoRoom final : public RowSink {
 public:
  void Start(std::int32_t, std::int32_t) override {
    throw RasterError(FailureKind::InputOutput, "room taken");
  }
  RowBatch Buffer() override { return {}; }
  void Commit(std::int32_t) override {}
};

class JpegDeclaredSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(JpegDeclaredSize, IsPaidForByItsEntropyCodedDataAlone) {
  const Builder build = GetParam().build;
  {
    const TBitmap at = DecodeImageData("a.jpg", WithData(build(kWidth, kJpegRowsAtBound, 0), kJpegDataBytes));
    EXPECT_EQ(at.Width(), static_cast<std::int32_t>(kWidth));
    EXPECT_EQ(at.Height(), static_cast<std::int32_t>(kJpegRowsAtBound));
  }
  // One row above, and the same header with its data moved into a comment:
  // padding pays for nothing.
  for (const Bytes8& f : {WithData(build(kWidth, kJpegRowsAtBound + 1, 0), kJpegDataBytes),
                          build(kWidth, kJpegRowsAtBound, kJpegDataBytes)}) {
    EXPECT_TRUE(test::FailsWith([&] { return DecodeImageData("a.jpg", f); }, FailureKind::TooLarge,
                                "too large"));
    EXPECT_TRUE(test::FailsWith([&] { return JpegBottomLeftPixel(f, {}); }, FailureKind::TooLarge,
                                "too large"));
  }
}

// Within the data a stuffed FF 00 and a restart marker are data; an EOI ends
// the image, and a scan after it pays for nothing.
TEST(JpegDeclaredSize, CountsTheBytesUpToTheNextMarkerOtherThanARestart) {
  Bytes8 stuffed = BaselineJpeg(kWidth, kJpegRowsAtBound, 0);
  stuffed.resize(stuffed.size() + kJpegDataBytes - 4, 0x00);
  stuffed.insert(stuffed.end(), {0xFF, 0x00, 0xFF, 0xD0});
  EXPECT_EQ(DecodeImageData("a.jpg", stuffed).Height(), static_cast<std::int32_t>(kJpegRowsAtBound));

  Bytes8 ended = BaselineJpeg(kWidth, kJpegRowsAtBound, 0);
  ended.resize(ended.size() + kJpegDataBytes - 2, 0x00);
  ended.insert(ended.end(), {0xFF, 0xD9});
  JpegSegment(ended, 0xDA, {1, 1, 0x00, 0, 63, 0});
  ended.insert(ended.end(), {0x00, 0x00});
  EXPECT_TRUE(test::FailsWith([&] { return DecodeImageData("a.jpg", ended); }, FailureKind::TooLarge,
                              "too large"));
}

// A 32 KB comment in front of 65500 x 32785, the largest canvas a bitmap
// holds with sides libjpeg takes, is refused before any room is taken.
TEST_P(JpegDeclaredSize, ACommentPaysForNoCanvas) {
  const Bytes8 f = GetParam().build(65500, 32785, 32 * 1024);
  NoRoom sink;
  EXPECT_TRUE(test::FailsWith([&] { DecodeJpeg(f, {}, sink); }, FailureKind::TooLarge, "too large"));
}

INSTANTIATE_TEST_SUITE_P(
    CutAfterTheFirstScanHeader, JpegDeclaredSize,
    ::testing::Values(SizeCase{"Baseline", "a.jpg", BaselineJpeg},
                      SizeCase{"Progressive", "a.jpg", ProgressiveJpeg}),
    test::ParamName{});

TEST(JpegDeclaredSize, ProgramRefusesAPaddedCanvasAsOriginAndAsMark) {
  const test::TempDir dir;
  test::WriteFile(dir / "padded.jpg", ProgressiveJpeg(kWidth, kJpegRowsAtBound, kJpegDataBytes));
  test::WriteFile(dir / "mark.png", test::MakeRgbaPng(1, 1, {0, 0, 255, 255}));
  const std::string padded = (dir / "padded.jpg").string();
  const std::string mark = (dir / "mark.png").string();
  const std::string out = "D=" + (dir / "out.jpg").string();
  for (const auto& [args, status] :
       {std::pair{std::vector<std::string>{"PNG_TO_JPG", "O=" + padded, out},
                  ShellStatus(PngToJpgStatus::OriginNotLoaded)},
        std::pair{std::vector<std::string>{"WATERMARK", "O=" + padded, "W=" + mark, out},
                  ShellStatus(WatermarkStatus::OriginNotLoaded)},
        std::pair{std::vector<std::string>{"WATERMARK", "O=" + mark, "W=" + padded, out},
                  ShellStatus(WatermarkStatus::MarkNotLoaded)}}) {
    const test::RunResult r = test::RunQorimgman(args);
    EXPECT_EQ(r.status, status) << args[0];
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg"));
  }
}

// ---------------------------------------------------------------- real photos

// Where the entropy-coded data of a single-scan JPEG starts: after the scan header.
std::size_t ScanDataStart(const Bytes8& jpeg) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDA) return i + 2 + length;
    i += 2 + length;
  }
  ADD_FAILURE() << "no scan header";
  return jpeg.size();
}

// A photo cut short of its data still loads (the decoder fills the missing
// part of the picture), and would even without the free 2^24 pixels: at
// 4,096 pixels per byte of entropy-coded data, the price leaves it a margin
// of five at least.
TEST(DeclaredSize, PhotoCutShortStillLoads) {
  const Bytes8 photo = test::ReadFile(test::SourceDir() / "samples" / "photo.jpg");
  const std::size_t start = ScanDataStart(photo);
  for (const std::size_t percent : std::array<std::size_t, 3>{1, 10, 50}) {
    const auto kept = static_cast<std::ptrdiff_t>(start + (photo.size() - start) * percent / 100);
    const Bytes8 cut(photo.begin(), photo.begin() + kept);
    const TBitmap b = DecodeImageData("photo.jpg", cut);
    ASSERT_EQ(b.Width(), 640) << percent << " %";
    ASSERT_EQ(b.Height(), 427) << percent << " %";
    EXPECT_GE(4096u * (cut.size() - start), 5u * 640 * 427) << percent << " %";
  }
}

}  // namespace
}  // namespace qim

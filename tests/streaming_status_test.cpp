// Origins whose failure shows only after rows were handed on: the origin
// still decides first, whatever a later step made of its rows, and nothing of
// the result is left behind.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"
#include "QorImgMan/watermark.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;

// Large enough for stored deflate data to need several blocks: 200 rows of 1 + 800 bytes are
// 160200 bytes, and a stored block holds at most 65535.
constexpr std::uint32_t kSide = 200;

// Builds the raw data a PNG compresses: a filter byte, then four bytes for each pixel. The seed is
// fixed, so every call returns the same bytes and the good and damaged files differ only in their
// streams.
std::vector<std::uint8_t> NoisyRows() {
  std::vector<std::uint8_t> rows;
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    // Filter type 0 means the row's bytes are stored unfiltered.
    rows.push_back(0);
    for (std::uint32_t i = 0; i < kSide * 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Every fourth byte is alpha and stays opaque; the others take the top byte of the
      // generator's state, which wraps modulo 2^32.
      rows.push_back(static_cast<std::uint8_t>(i % 4 == 3 ? 255 : seed >> 24));
    }
  }
  return rows;
}

// Wraps the stream as it is given into a single IDAT chunk, so any damage has to be done before
// this call.
std::vector<std::uint8_t> PngWithStream(const std::vector<std::uint8_t>& zlib_stream) {
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  // Width and height are written high byte first: 200 becomes 00 00 00 C8.
  for (std::uint32_t v : {kSide, kSide})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  // Eight bits a channel with colour type 6, RGBA, which matches the four bytes a pixel in
  // NoisyRows; the rest selects the standard methods without interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test::AppendChunk(png, "IHDR", ihdr);
  test::AppendChunk(png, "IDAT", zlib_stream);
  test::AppendChunk(png, "IEND", {});
  return png;
}

// Every row inflates; only the stream's checksum, checked after the last
// row, is wrong.
std::vector<std::uint8_t> PngFailingAfterItsLastRow() {
  std::vector<std::uint8_t> stream = test::Zlib(NoisyRows());
  // A zlib stream ends with its four-byte Adler-32, so the last byte belongs to the checksum and
  // not to pixel data.
  stream.back() ^= 0x01;
  return PngWithStream(stream);
}

// Stored deflate blocks; the second block's length check is broken, so the
// rows of the first block are handed on before the stream fails.
std::vector<std::uint8_t> PngFailingHalfWay() {
  const std::vector<std::uint8_t> rows = NoisyRows();
  uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> stream(size);
  // Level 0 stores the bytes uncompressed, which makes block positions predictable. The call
  // replaces size with the length really written, and the resize below trims to it.
  EXPECT_EQ(::compress2(stream.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 0), Z_OK);
  stream.resize(size);
  // 2 bytes of zlib header, then block 1: 1 header byte, LEN, NLEN, 65535
  // bytes; block 2's NLEN follows at 2 + 5 + 65535 + 3.
  const std::size_t second_nlen = 2 + 5 + 65535 + 3;
  // The offset comes to 65545. Block 1's 65535 bytes hold 81 complete rows of 801 bytes, so
  // decoding gets well into the image before it meets the damage.
  EXPECT_GT(stream.size(), second_nlen + 2);
  // NLEN must be the bitwise complement of LEN; inverting one of its bytes makes inflate reject
  // the block.
  stream[second_nlen] ^= 0xFF;
  return PngWithStream(stream);
}

// Collects names only, without descending into subfolders; a set makes two listings comparable
// whatever order the directory gives.
std::set<std::string> Listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// One way for a later step to end. The status named here applies to the good origin only; damaged
// origins must give OriginNotLoaded in every case. When destination_is_folder is set,
// destination_folder_exists isn't consulted.
struct WatermarkCase {
  const char* name;
  bool with_mark;
  bool mark_exists;
  bool destination_folder_exists;
  bool destination_is_folder;
  std::int32_t target_height;
  WatermarkStatus with_good_origin;
};

TEST(StreamingStatuses, WatermarkOriginFailingLateComesFirst) {
  const WatermarkCase cases[] = {
      {"no mark", false, false, true, false, 0, WatermarkStatus::NoMark},
      {"mark missing", true, false, true, false, 0, WatermarkStatus::MarkNotAFile},
      {"destination folder missing", true, true, false, false, 0,
       WatermarkStatus::DestinationFolderMissing},
      {"scaling beyond the pixel limit", true, true, true, false, 2147483647,
       WatermarkStatus::ScalingOriginFailed},
      {"destination not writable", true, true, true, true, 0, WatermarkStatus::SavingFailed},
      {"every later step passes", true, true, true, false, 100, WatermarkStatus::Written},
  };
  const test::TempDir dir;
  test::WriteFile(dir / "good.png", PngWithStream(test::Zlib(NoisyRows())));
  test::WriteFile(dir / "late.png", PngFailingAfterItsLastRow());
  test::WriteFile(dir / "halfway.png", PngFailingHalfWay());
  test::WriteFile(dir / "mark.png", test::MakeRgbaPng(2, 2, std::vector<std::uint8_t>(16, 200)));
  fs::create_directory(dir / "out");
  // A folder already bearing the destination's name can't be written as a file, so saving fails
  // without relying on permissions.
  fs::create_directory(dir / "out" / "taken.jpg");
  for (const WatermarkCase& c : cases) {
    for (const char* origin : {"good.png", "late.png", "halfway.png"}) {
      for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
        SCOPED_TRACE(std::string(c.name) + ", " + origin);
        // Taken afresh before each run, so that the comparison covers what this one run leaves
        // behind.
        const std::set<std::string> before = Listing(dir / "out");
        TWatermark job;
        job.OriginFile = dir / origin;
        job.WatermarkFile = c.with_mark ? (dir / (c.mark_exists ? "mark.png" : "none.png")).string() : "";
        job.DestinationFile = c.destination_is_folder ? dir / "out" / "taken.jpg"
                              : c.destination_folder_exists ? dir / "out" / "result.jpg"
                                                            : dir / "nowhere" / "result.jpg";
        job.TargetHeight = c.target_height;
        job.JpegQuality = 90;
        // The expected status depends on this alone: with a damaged origin even a missing mark or
        // folder must not be what is reported.
        const bool good = std::string(origin) == "good.png";
        EXPECT_EQ(job.Execute(tuning),
                  StatusValue(good ? c.with_good_origin : WatermarkStatus::OriginNotLoaded));
        if (good && c.with_good_origin == WatermarkStatus::Written) {
          // Removed so that the next run starts without a result and one written by mistake would
          // show in the listing.
          fs::remove(dir / "out" / "result.jpg");
        } else {
          // Compares the whole folder, so a leftover under some other name fails the test too.
          EXPECT_EQ(Listing(dir / "out"), before);
        }
      }
    }
  }
}

TEST(StreamingStatuses, PngToJpgOriginFailingLateComesFirst) {
  struct Case {
    const char* name;
    // Relative to the temporary folder, except that an empty string is passed to the job
    // unchanged.
    const char* destination;
    PngToJpgStatus with_good_origin;
  } const cases[] = {
      {"no destination", "", PngToJpgStatus::NoDestination},
      {"destination folder missing", "nowhere/result.jpg", PngToJpgStatus::DestinationFolderMissing},
      {"destination not writable", "out/taken.jpg", PngToJpgStatus::ConvertingFailed},
      {"every later step passes", "out/result.jpg", PngToJpgStatus::Written},
  };
  const test::TempDir dir;
  test::WriteFile(dir / "good.png", PngWithStream(test::Zlib(NoisyRows())));
  test::WriteFile(dir / "late.png", PngFailingAfterItsLastRow());
  test::WriteFile(dir / "halfway.png", PngFailingHalfWay());
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "out" / "taken.jpg");
  for (const Case& c : cases) {
    for (const char* origin : {"good.png", "late.png", "halfway.png"}) {
      for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
        SCOPED_TRACE(std::string(c.name) + ", " + origin);
        const std::set<std::string> before = Listing(dir / "out");
        TPng_To_Jpg job;
        job.OriginFile = dir / origin;
        // Joining an empty name to dir would give a path that isn't empty, and the no-destination
        // case would not be reached.
        job.DestinationFile = *c.destination ? (dir / c.destination).string() : "";
        const bool good = std::string(origin) == "good.png";
        EXPECT_EQ(job.Execute(tuning),
                  StatusValue(good ? c.with_good_origin : PngToJpgStatus::OriginNotLoaded));
        if (good && c.with_good_origin == PngToJpgStatus::Written) {
          fs::remove(dir / "out" / "result.jpg");
        } else {
          // As with watermarks, a run that ends in a failure status may leave no new name in the
          // folder.
          EXPECT_EQ(Listing(dir / "out"), before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qim

// A PNG read from an opened file a piece at a time must come out exactly as
// the same bytes in memory: the same pixels, or the same failure, for every
// file of the fixtures and PngSuite, for files whose chunks and image data
// cross the file reader's buffers, and for cut and mutated copies of small
// files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "raster/codecs/png.h"
#include "raster/files/file_io.h"
#include "raster/limits.h"
#include "raster/raster_error.h"
#include "raster/pipeline/row_sink.h"
#include "tests/decode_outcome.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;

using Outcome = test::DecodeOutcome;

template <typename Pass>
Outcome Run(const PngBytes& bytes, Pass pass) {
  Outcome outcome;
  try {
    CheckedPng png(bytes, Limits{});
    pass(png, outcome);
  } catch (const RasterError& e) {
    outcome = Outcome{e.kind(), e.reason(), 0, 0, {}};
  }
  return outcome;
}

Outcome Decoded(const PngBytes& bytes) {
  return Run(bytes, [](CheckedPng& png, Outcome& outcome) {
    CollectedBitmap collected;
    png.DecodeRows(collected);
    const TBitmap bitmap = collected.Take();
    outcome.width = bitmap.Width();
    outcome.height = bitmap.Height();
    outcome.pixels.assign(bitmap.Pixels().begin(), bitmap.Pixels().end());
  });
}

Outcome BottomLeft(const PngBytes& bytes) {
  return Run(bytes, [](CheckedPng& png, Outcome& outcome) {
    outcome.pixels = {png.BottomLeftPixel()};
  });
}

// Both passes over `png` from memory and from a file holding the same bytes.
// The one file is rewritten in place, never cut to nothing and closed, which
// some file systems answer with a flush to disk.
class BothSources {
 public:
  BothSources() : path_(dir_ / "f.png"), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
  }
  ~BothSources() { ::close(fd_); }
  BothSources(const BothSources&) = delete;
  BothSources& operator=(const BothSources&) = delete;

  void ExpectSame(const ByteVec& png, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(png.size())), 0);
    ASSERT_EQ(::pwrite(fd_, png.data(), png.size(), 0), static_cast<ssize_t>(png.size()));
    const OpenedFile file(path_.string());
    const PngBytes in_memory(png);
    const PngBytes in_file(file);
    EXPECT_EQ(Decoded(in_file), Decoded(in_memory));
    EXPECT_EQ(BottomLeft(in_file), BottomLeft(in_memory));
  }

 private:
  test::TempDir dir_;
  fs::path path_;
  int fd_;
};

std::vector<fs::path> FilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(PngSources, EveryFixtureAndPngSuiteFileComesOutTheSameFromAFile) {
  const fs::path suite = test::SharedTestData() / "pngsuite";
  ASSERT_TRUE(fs::is_directory(suite));
  BothSources sources;
  std::size_t refused_x = 0, x_files = 0;
  for (const fs::path& folder : {test::SourceDir() / "tests" / "fixtures", suite,
                                 test::SourceDir() / "fuzz" / "corpus" / "png"}) {
    for (const fs::path& path : FilesUnder(folder)) {
      const ByteVec png = test::ReadFile(path);
      sources.ExpectSame(png, path.string());
      if (folder == suite && path.filename().string().starts_with("x")) {
        ++x_files;
        const OpenedFile file(path.string());
        if (Decoded(PngBytes(file)).failure) ++refused_x;
      }
    }
  }
  EXPECT_GT(x_files, 0u);
  EXPECT_EQ(refused_x, x_files);
}

// ---- files that cross the reader's buffers ----------------------------------

constexpr std::uint32_t kWidth = 400;
constexpr std::uint32_t kHeight = 300;

// Filtered RGBA rows of noise, every filter type in turn.
ByteVec NoisyRows() {
  ByteVec rows;
  std::uint32_t seed = 99;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    rows.push_back(static_cast<std::uint8_t>(y % 5));
    for (std::uint32_t i = 0; i < kWidth * 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      rows.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
  }
  return rows;
}

// Stored deflate blocks: the image data is as large as the image, 480 KB,
// so it spans two of the file reader's 256 KiB buffers and more.
ByteVec StoredStream(const ByteVec& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  ByteVec stream(size);
  EXPECT_EQ(::compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 0), Z_OK);
  stream.resize(size);
  return stream;
}

// The PNG with its image data cut into IDAT chunks of the given sizes (the
// last one takes the rest), and `between` put after each IDAT but the last.
ByteVec SplitPng(const ByteVec& stream, const std::vector<std::size_t>& sizes,
                 const std::string& between = "") {
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  ByteVec ihdr;
  for (std::uint32_t v : {kWidth, kHeight})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  test::AppendChunk(png, "IHDR", ihdr);
  test::AppendChunk(png, "tEXt", ByteVec(300000, 'a'));  // a CRC over two buffers
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = i < sizes.size() ? std::min(sizes[i], stream.size() - at) : stream.size() - at;
    const std::span<const std::uint8_t> piece = std::span(stream).subspan(at, n);
    test::AppendChunk(png, "IDAT", ByteVec(piece.begin(), piece.end()));
    at += n;
    if (at < stream.size() && !between.empty()) test::AppendChunk(png, between, ByteVec(5000, 'b'));
  }
  test::AppendChunk(png, "IEND", {});
  return png;
}

// Where the `nth` chunk of `type` starts: its length field.
std::size_t ChunkAt(const ByteVec& png, const std::string& type, int nth = 0) {
  auto it = png.begin() + 8;
  for (;;) {
    it = std::search(it, png.end(), type.begin(), type.end());
    if (nth-- == 0) return static_cast<std::size_t>(it - png.begin()) - 4;
    ++it;
  }
}

TEST(PngSources, ImageDataAcrossBuffersAndChunksComesOutTheSame) {
  const ByteVec rows = NoisyRows();
  const ByteVec stream = StoredStream(rows);
  const ByteVec one_chunk = SplitPng(stream, {});
  const ByteVec small_chunks = SplitPng(stream, std::vector<std::size_t>(600, 777));
  const ByteVec with_empty = SplitPng(stream, {100000, 0, 0, 200000, 1, 300000});
  const ByteVec ancillary_between = SplitPng(stream, {150000, 150000, 150000}, "zzZz");

  BothSources sources;
  for (const auto& [name, png] : {std::pair{"one chunk", one_chunk},
                                  {"small chunks", small_chunks},
                                  {"empty chunks", with_empty},
                                  {"ancillary chunks between", ancillary_between}}) {
    sources.ExpectSame(png, name);
    {
      SCOPED_TRACE(name);
      const Outcome decoded = Decoded(PngBytes(png));
      ASSERT_FALSE(decoded.failure) << decoded.reason;
    }
    // Cut in the middle of the image data, in its last bytes, and in IEND.
    for (const std::size_t cut : {png.size() / 2, png.size() - 20, png.size() - 5})
      sources.ExpectSame(ByteVec(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut)),
                         std::string(name) + ", cut to " + std::to_string(cut));
  }

  // Faults past the first buffer: a bad CRC in the last IDAT; a broken
  // stored block's length check late in the stream, with the CRC mended;
  // a bad CRC in the ancillary chunk, which is passed over.
  ByteVec bad_crc = small_chunks;
  bad_crc[ChunkAt(bad_crc, "IEND") - 1] ^= 0x40;
  sources.ExpectSame(bad_crc, "bad crc in the last IDAT");

  ByteVec broken_late = SplitPng(stream, {});
  const std::size_t idat = ChunkAt(broken_late, "IDAT");
  // 2 bytes of zlib header, then blocks of 5 header bytes and 65535 data.
  broken_late[idat + 8 + 2 + 5 * (65535 + 5) + 3] ^= 0xFF;
  const std::size_t length = stream.size();
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, broken_late.data() + idat + 4, static_cast<uInt>(length + 4)));
  for (std::size_t i = 0; i < 4; ++i)
    broken_late[idat + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  sources.ExpectSame(broken_late, "stream broken late");
  EXPECT_EQ(Decoded(PngBytes(broken_late)).failure, FailureKind::Corrupt);

  ByteVec bad_text_crc = one_chunk;
  bad_text_crc[ChunkAt(bad_text_crc, "IDAT") - 1] ^= 0x01;
  sources.ExpectSame(bad_text_crc, "bad crc in tEXt");
  EXPECT_FALSE(Decoded(PngBytes(bad_text_crc)).failure);
}

// ---- cut and mutated small files --------------------------------------------

// Sets the CRC of the chunk that holds `offset` to the one its bytes have,
// so that a change inside it reaches the checks behind the CRC.
void MendCrcAround(ByteVec& png, std::size_t offset) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (length > png.size() - at - 12) return;
    const std::size_t end = at + 12 + length;
    if (offset < end) {
      const std::uint32_t crc = static_cast<std::uint32_t>(
          ::crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4)));
      for (std::size_t i = 0; i < 4; ++i)
        png[end - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
      return;
    }
    at = end;
  }
}

TEST(PngSources, CutAndMutatedFilesComeOutTheSame) {
  const fs::path suite = test::SharedTestData() / "pngsuite";
  const std::vector<fs::path> small = {
      test::Fixture("sweep/png.png"),  // RGBA
      suite / "basi3p02.png",  // interlaced palette
      suite / "tm3n3p02.png",  // palette alpha in tRNS
      suite / "tbbn0g04.png",  // a grey key in tRNS
  };
  BothSources sources;
  for (const fs::path& path : small) {
    const ByteVec png = test::ReadFile(path);
    for (std::size_t keep = 0; keep < png.size(); ++keep)
      sources.ExpectSame(ByteVec(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(keep)),
                         path.filename().string() + " cut to " + std::to_string(keep));
    for (std::size_t at = 0; at < png.size(); ++at) {
      for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
        ByteVec mutated = png;
        mutated[at] ^= flip;
        if (flip != 0xFF) MendCrcAround(mutated, at);
        sources.ExpectSame(mutated, path.filename().string() + " byte " + std::to_string(at) +
                                        " ^ " + std::to_string(flip));
      }
    }
  }
}

// ---- a file that changes under the reader -----------------------------------

// Every pass over the image data checks that the file is still as it was
// when opened, so a file cut short or rewritten in place after the walk
// fails each later pass, the search for the bottom-left pixel included,
// with the same bytes written back among the cases: the file is not the one
// first seen, whatever it holds.
TEST(PngSources, FileChangedAfterTheWalkFailsEveryPass) {
  const ByteVec png = SplitPng(StoredStream(NoisyRows()), {100000});
  // Another image of one other pixel byte: a file of the same size.
  ByteVec rows = NoisyRows();
  rows[200000] ^= 0x55;
  const ByteVec other_rows = SplitPng(StoredStream(rows), {100000});
  ASSERT_EQ(other_rows.size(), png.size());
  ASSERT_FALSE(Decoded(PngBytes(other_rows)).failure);
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"cut short", [&](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(png.size() / 2)), 0); }},
      {"rewritten with other rows", [&](const fs::path& p) { test::WriteFile(p, other_rows); }},
      {"rewritten with the same bytes", [&](const fs::path& p) { test::WriteFile(p, png); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    test::TempDir dir;
    const fs::path path = dir / "f.png";
    test::WriteFile(path, png);
    const OpenedFile file(path.string());
    CheckedPng checked(PngBytes(file), Limits{});
    change.apply(path);
    CollectedBitmap collected;
    try {
      checked.DecodeRows(collected);
      ADD_FAILURE() << "decoded a changed file";
    } catch (const RasterError& e) {
      EXPECT_EQ(e.kind(), FailureKind::InputOutput);
    }
    EXPECT_THROW((void)checked.BottomLeftPixel(), RasterError);
  }
}

// The walk over the chunks reads the file a window at a time, as the
// passes over the image data do: a file of 20,000 one-byte IDAT chunks
// (260 KB) takes a few reads, not several for each chunk. The kernel
// counts the process's read calls (syscr in /proc/self/io).
std::uint64_t ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

TEST(PngSources, OneByteChunksAreReadAWindowAtATime) {
  if (ReadCalls() == 0) GTEST_SKIP() << "no read counts in /proc/self/io";
  const ByteVec rows = NoisyRows();
  uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
  ByteVec stream(size);
  ASSERT_EQ(::compress2(stream.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
  stream.resize(size);
  ASSERT_GT(stream.size(), 20000u);
  const ByteVec png = SplitPng(stream, std::vector<std::size_t>(20000, 1));
  test::TempDir dir;
  const fs::path path = dir / "f.png";
  test::WriteFile(path, png);
  const OpenedFile file(path.string());
  const std::uint64_t before = ReadCalls();
  const Outcome decoded = Decoded(PngBytes(file));
  const std::uint64_t reads = ReadCalls() - before - 1;  // the count's own read
  ASSERT_FALSE(decoded.failure) << decoded.reason;
  EXPECT_EQ(decoded, Decoded(PngBytes(png)));
  // The file is 2.3 windows long: the walk and the pass over the pixels
  // read it once each, with the replays of a fast stream at most once more.
  EXPECT_LE(reads, 12u);
}

}  // namespace
}  // namespace qim

namespace qim {
namespace {

// Gives room for `batch` rows at a time until `stop_at` rows have come,
// then none: the pass is to stop there.
class StoppingSink final : public RowSink {
 public:
  StoppingSink(std::int32_t batch, std::int32_t stop_at) : batch_(batch), stop_at_(stop_at) {}
  void Start(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
    rows_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  }
  RowBatch Buffer() override {
    ++asked_;
    if (given_ >= stop_at_) return {};
    return {rows_.data() + static_cast<std::size_t>(given_) * static_cast<std::size_t>(width_),
            std::min(batch_, height_ - given_)};
  }
  void Commit(std::int32_t rows) override { given_ += rows; }

  std::int32_t given_ = 0;
  int asked_ = 0;
  std::vector<TPixel> rows_;

 private:
  std::int32_t batch_, stop_at_;
  std::int32_t width_ = 0, height_ = 0;
};

// A sink that gives no room stops the pass there, without a failure, and
// a pass after it gives every row, judged or not: the judging the first
// pass started serves the second.
TEST(PngPasses, ASinkStopsAPassAndTheNextPassGivesEveryRow) {
  constexpr std::uint32_t kW = 300, kH = 200;
  std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
  std::uint32_t x = 5;
  for (std::uint8_t& b : rgba) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const ByteVec png = test::MakeRgbaPng(kW, kH, rgba);
  for (const Tuning& tuning : {test::PlainTuning(), test::HelpedTuning()}) {
    SCOPED_TRACE(test::Describe(tuning));
    CheckedPng checked(PngBytes(png), Limits(kMaxBitmapPixels, tuning));
    StoppingSink stopping(16, 64);
    checked.DecodeRows(stopping);
    EXPECT_EQ(stopping.given_, 64);
    EXPECT_EQ(stopping.asked_, 5);  // four batches, then none
    CollectedBitmap collected;
    checked.DecodeRows(collected);
    const TBitmap whole = collected.Take();
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::size_t p = (std::size_t{i} * 997) % (std::size_t{kW} * 64);
      const TPixel& want = whole.Pixels()[p];
      EXPECT_EQ(stopping.rows_[p], want);
      EXPECT_EQ(want, (TPixel{rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2], rgba[4 * p + 3]}))
          << p;
    }
  }
}

}  // namespace
}  // namespace qim

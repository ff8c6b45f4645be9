// A JPEG read from an opened file a piece at a time must come out exactly as
// the same bytes in memory: the same rows, or the same failure, for every
// JPEG fixture, for pieces of any size (a marker, a skip or a scan header
// across two pieces), for cut and mutated copies, and a file that changes
// under the reader fails instead of mixing two versions of itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/files/file_io.h"
#include "raster/limits.h"
#include "raster/pipeline/row_sink.h"
#include "raster/raster_error.h"
#include "tests/decode_outcome.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;

using Outcome = test::DecodeOutcome;

template <typename Open>
Outcome Decoded(Open open) {
  Outcome outcome;
  try {
    JpegUpToRows jpeg = open();
    CollectedBitmap collected;
    jpeg.DecodeRows(collected);
    const TBitmap bitmap = collected.Take();
    outcome.width = bitmap.Width();
    outcome.height = bitmap.Height();
    outcome.pixels.assign(bitmap.Pixels().begin(), bitmap.Pixels().end());
  } catch (const RasterError& e) {
    outcome = Outcome{e.kind(), e.reason(), 0, 0, {}};
  }
  return outcome;
}

// One file, rewritten in place for each case, read in pieces of each size
// and compared with the same bytes in memory.
class BothSources {
 public:
  BothSources()
      : path_(dir_ / "f.jpg"), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
  }
  ~BothSources() { ::close(fd_); }
  BothSources(const BothSources&) = delete;
  BothSources& operator=(const BothSources&) = delete;

  void ExpectSame(const ByteVec& jpeg, const std::vector<std::size_t>& piece_sizes,
                  const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(jpeg.size())), 0);
    ASSERT_EQ(::pwrite(fd_, jpeg.data(), jpeg.size(), 0), static_cast<ssize_t>(jpeg.size()));
    const Outcome in_memory = Decoded([&] { return JpegUpToRows(jpeg, Limits{}); });
    const OpenedFile file(path_.string());
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
      EXPECT_EQ(Decoded([&] { return JpegUpToRows(file, Limits{}, piece); }), in_memory);
    }
  }

 private:
  test::TempDir dir_;
  fs::path path_;
  int fd_;
};

std::vector<fs::path> JpegsUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".jpg") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JpegSources, EveryJpegFixtureComesOutTheSameFromAFile) {
  std::vector<fs::path> files;
  for (const fs::path& folder :
       {test::Fixture("jpeg"), test::Fixture("jpeg-scans"), test::SharedTestData() / "peer"})
    for (const fs::path& path : JpegsUnder(folder)) files.push_back(path);
  ASSERT_GT(files.size(), 20u);
  BothSources sources;
  for (const fs::path& path : files)
    sources.ExpectSame(test::ReadFile(path), {1, 2, 5, 509, 4096, kJpegPieceBytes},
                       path.filename().string());
}

// Every cut of small baseline, progressive, restart and arithmetic-coded
// files, and every byte of the baseline one flipped: libjpeg's fill of a
// cut file and its verdicts on bad data are those of the bytes in memory.
TEST(JpegSources, CutAndMutatedFilesComeOutTheSame) {
  BothSources sources;
  for (const char* name : {"jpeg/baseline.jpg", "jpeg/progressive.jpg", "jpeg/restart-444.jpg",
                           "jpeg-scans/cjpeg-progressive-arithmetic.jpg"}) {
    const ByteVec jpeg = test::ReadFile(test::Fixture(name));
    const std::size_t step = jpeg.size() > 2000 ? 7 : 1;
    for (std::size_t keep = 0; keep < jpeg.size(); keep += step)
      sources.ExpectSame(ByteVec(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep)),
                         {1, 64}, std::string(name) + " cut to " + std::to_string(keep));
  }
  const ByteVec baseline = test::ReadFile(test::Fixture("jpeg/baseline.jpg"));
  for (std::size_t at = 0; at < baseline.size(); ++at)
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
      ByteVec mutated = baseline;
      mutated[at] ^= flip;
      sources.ExpectSame(mutated, {1, 64},
                         "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    }
}

// The file must be as it was when opened until its last row is decoded: a
// file cut short, rewritten with another image or with its own bytes after
// the header fails with InputOutput, whether or not the reader still had
// pieces to read.
TEST(JpegSources, FileChangedAfterTheHeaderFails) {
  const ByteVec jpeg = test::ReadFile(test::Fixture("jpeg-scans/cjpeg-progressive-444.jpg"));
  ByteVec other = jpeg;
  other[jpeg.size() / 2] ^= 0x10;
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Change> changes = {
      {"cut short", [&](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
      {"rewritten with another image", [&](const fs::path& p) { test::WriteFile(p, other); }},
      {"rewritten with the same bytes", [&](const fs::path& p) { test::WriteFile(p, jpeg); }},
  };
  for (const Change& change : changes) {
    for (const std::size_t piece : {std::size_t{512}, kJpegPieceBytes}) {
      SCOPED_TRACE(::testing::Message() << change.name << ", pieces of " << piece);
      const test::TempDir dir;
      const fs::path path = dir / "f.jpg";
      test::WriteFile(path, jpeg);
      const OpenedFile file(path.string());
      JpegUpToRows up_to_rows(file, Limits{}, piece);
      change.apply(path);
      CollectedBitmap collected;
      try {
        up_to_rows.DecodeRows(collected);
        ADD_FAILURE() << "decoded a changed file";
      } catch (const RasterError& e) {
        EXPECT_EQ(e.kind(), FailureKind::InputOutput);
      }
    }
  }
  // Changed before the reader's walk over the file: it fails at once.
  const test::TempDir dir;
  const fs::path path = dir / "f.jpg";
  test::WriteFile(path, jpeg);
  const OpenedFile file(path.string());
  test::WriteFile(path, jpeg);
  EXPECT_EQ(Decoded([&] { return JpegUpToRows(file, Limits{}); }),
            (Outcome{FailureKind::InputOutput, "jpeg: file changed", 0, 0, {}}));
}

}  // namespace
}  // namespace qim

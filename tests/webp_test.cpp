#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "raster/codecs/webp_library.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"
#include "tests/webp_stub_library.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::Fixture;
using test::ReadFile;
using test::TempDir;

std::vector<std::uint8_t> WebpFixture(const std::string& name) { return ReadFile(Fixture("webp/" + name)); }

// Expected pixels as R, G, B, A bytes row by row. Where alpha is 0 only alpha
// counts: cwebp does not keep the colour of fully transparent pixels.
void ExpectPixels(const TBitmap& bitmap, int width, int height, const std::vector<std::uint8_t>& rgba) {
  // A failed ASSERT leaves only this helper, not the calling test. The three checks come first
  // because the loop below indexes both the bitmap and the reference without further bounds
  // checks.
  ASSERT_EQ(bitmap.Width(), width);
  ASSERT_EQ(bitmap.Height(), height);
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Four bytes per pixel: with width 8, pixel (3, 2) starts at (2 * 8 + 3) * 4 = 76.
      const std::uint8_t* e = rgba.data() + (std::ptrdiff_t{y} * width + x) * 4;
      // The reference is R, G, B, A while TPixel is filled as B, G, R, A, hence e[2] first. A
      // transparent reference pixel is replaced by all zeros, so whatever colour the reference
      // file holds there has no effect.
      const TPixel want = e[3] == 0 ? TPixel{0, 0, 0, 0} : TPixel{e[2], e[1], e[0], e[3]};
      const TPixel got = bitmap.At(x, y);
      // The unary plus turns the 8-bit channels into int; without it the stream would print them
      // as characters.
      EXPECT_TRUE(got == want) << "pixel (" << x << ", " << y << "): got B" << +got.B << " G" << +got.G
                               << " R" << +got.R << " A" << +got.A;
    }
}

struct GoldenCase {
  const char* name;
  const char* file;
  const char* rgba_file;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name; otherwise it would
// dump the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class WebpGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(WebpGolden, DecodesToExpectedPixels) {
  const GoldenCase& c = GetParam();
  // The reference is raw bytes without a header, so the 8 x 8 size is given here and the file must
  // hold 8 * 8 * 4 = 256 bytes.
  ExpectPixels(DecodeImageData("x.webp", WebpFixture(c.file)), 8, 8, WebpFixture(c.rgba_file));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpGolden,
    ::testing::Values(
        // Lossless files give back the source bytes exactly.
        GoldenCase{"Lossless", "lossless.webp", "opaque.rgba"},
        GoldenCase{"LosslessWithAlpha", "lossless_alpha.webp", "alpha.rgba"},
        // Lossy files are compared with dwebp's output, made by the same library.
        GoldenCase{"Lossy", "lossy.webp", "lossy.rgba"},
        GoldenCase{"LossyWithAlphaChunk", "lossy_alpha.webp", "lossy_alpha.rgba"}),
    [](const auto& p) { return std::string(p.param.name); });

// One input that must not load: a fixture, how much of it to keep, and the pixel limit to decode
// it under.
struct FailureCase {
  const char* name;
  const char* file;
  std::size_t keep_bytes;  // 0: the whole file, else a truncated copy
  std::uint64_t max_pixels;
  const char* reason = nullptr;  // null: any failure will do
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WebpRejects : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WebpRejects, FailsToLoad) {
  const FailureCase& c = GetParam();
  std::vector<std::uint8_t> data = WebpFixture(c.file);
  if (c.keep_bytes != 0) {
    // Without this check a keep_bytes beyond the file's size would make resize() append zeros
    // instead of cutting the file.
    ASSERT_LT(c.keep_bytes, data.size());
    data.resize(c.keep_bytes);
  }
  // The helper's result is compared with "loaded" as the word for success; the exact reason is
  // checked just for cases that name one.
  const std::string reason = test::LoadFailure("x.webp", data, Limits{c.max_pixels});
  EXPECT_NE(reason, "loaded");
  if (c.reason != nullptr) {
    EXPECT_EQ(reason, c.reason);
  }
}

constexpr std::uint64_t kNoLimit = kMaxBitmapPixels;

// Several cuts of one file stop the decoder at different depths. In the last case the file is
// whole, but its 8 x 8 = 64 pixels are one more than the limit of 63.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpRejects,
    ::testing::Values(
        FailureCase{"Animated", "anim.webp", 0, kNoLimit},
        FailureCase{"TruncatedInRiffHeader", "lossless.webp", 10, kNoLimit},
        FailureCase{"TruncatedInChunkHeader", "lossless.webp", 24, kNoLimit},
        FailureCase{"TruncatedLossless", "lossless.webp", 40, kNoLimit},
        FailureCase{"TruncatedLossy", "lossy.webp", 80, kNoLimit},
        FailureCase{"TruncatedInAlphaChunk", "lossy_alpha.webp", 50, kNoLimit},
        FailureCase{"TruncatedInImageAfterAlpha", "lossy_alpha.webp", 120, kNoLimit},
        FailureCase{"OverPixelLimit", "lossless.webp", 0, 63, "too large"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WebpLibrary, AbsentLibraryFailsWebpOnly) {
  // One candidate is a path and the other a bare name, which dlopen() looks up in the system's
  // library folders; neither exists.
  const std::vector<std::string> bogus = {"/nonexistent-folder/libwebp.so.7", "libwebp-not-installed.so"};
  const std::optional<WebpLibrary> none = WebpLibrary::Open(bogus);
  EXPECT_FALSE(none.has_value());
  try {
    // A null library must be reported as an ordinary RasterError, so that a missing libwebp fails
    // the one file and does not crash the program.
    DecodeWebpWith(nullptr, WebpFixture("lossless.webp"), Limits{});
    ADD_FAILURE() << "decoded without a library";
  } catch (const RasterError& e) {
    EXPECT_STREQ(e.what(), "webp: library not available");
  }
}

TEST(WebpLibrary, LibraryWithoutTheFunctionsIsRefused) {
  // zlib loads fine (the program is linked with it) but is no libwebp; the
  // first library that loads is taken, so the real one after it is not tried.
  EXPECT_FALSE(WebpLibrary::Open(std::vector<std::string>{"libz.so.1"}).has_value());
  EXPECT_FALSE(WebpLibrary::Open(std::vector<std::string>{"libz.so.1", "libwebp.so.7"}).has_value());
}

// A folder `name` in `dir` holding the stand-in library as libwebp.so.7,
// with these modes set last.
fs::path FolderWithStub(const TempDir& dir, const std::string& name, fs::perms folder_mode,
                        fs::perms file_mode) {
  const fs::path folder = dir / name;
  // An existing folder is no error here, which the test beside the executable relies on: it has
  // already made "bin" and put the program in it.
  fs::create_directory(folder);
  fs::copy_file(QORIMGMAN_WEBP_STUB, folder / "libwebp.so.7");
  // Permissions are set explicitly after the copy because they then replace the mode outright and
  // the umask does not apply. With a umask of 022, a folder merely created would lack the group
  // write bit that the 0775 cases need.
  fs::permissions(folder / "libwebp.so.7", file_mode);
  fs::permissions(folder, folder_mode);
  return folder;
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;  // 0755
constexpr fs::perms kGroupWrite = kOwnerOnly | fs::perms::group_write;            // 0775
constexpr fs::perms kOthersWrite = kOwnerOnly | fs::perms::others_write;          // 0757
constexpr fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;             // 1777

struct PlacementCase {
  const char* name;
  fs::perms folder, file;
  // Set: the candidate is a link, in a folder of this mode, to the file.
  std::optional<fs::perms> link_folder;
  bool taken;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class WebpLibraryPlacement : public ::testing::TestWithParam<PlacementCase> {};

// A path candidate that is passed over must leave the system's library to
// be found after it; only the stand-in decodes to its own size.
TEST_P(WebpLibraryPlacement, PathCandidateTakenOnlyWhenOnlyItsOwnerCanWriteIt) {
  const PlacementCase& c = GetParam();
  TempDir dir;
  const fs::path file = FolderWithStub(dir, "lib", c.folder, c.file) / "libwebp.so.7";
  fs::path candidate = file;
  // The link gets a folder of its own so that its mode can differ from that of the folder holding
  // the real file.
  if (c.link_folder) {
    fs::create_directory(dir / "links");
    candidate = dir / "links" / "libwebp.so.7";
    fs::create_symlink(file, candidate);
    fs::permissions(dir / "links", *c.link_folder);
  }
  const std::optional<WebpLibrary> library =
      WebpLibrary::Open(std::vector<std::string>{candidate.string(), "libwebp.so.7"});
  // Holds in the refused cases too, because the bare name after the candidate leads to the
  // system's library.
  ASSERT_TRUE(library.has_value());
  const TBitmap bitmap = DecodeWebpWith(&*library, WebpFixture("lossless.webp"), Limits{});
  if (c.taken) {
    ASSERT_EQ(bitmap.Width(), test::kStubWebpSide);
    // Pixel (0, 0) lies in the top half. The colour must match exactly, since the bitmap comes
    // straight from the decoder with no JPEG step between.
    EXPECT_TRUE(bitmap.At(0, 0) == (TPixel{test::kStubTop.b, test::kStubTop.g, test::kStubTop.r, 0xFF}));
  } else {
    ExpectPixels(bitmap, 8, 8, WebpFixture("opaque.rgba"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WebpLibraryPlacement,
    ::testing::Values(
        PlacementCase{"OwnerOnly", kOwnerOnly, kOwnerOnly, std::nullopt, true},
        PlacementCase{"ReadOnlyFile", kOwnerOnly, fs::perms::owner_read | fs::perms::group_read, std::nullopt,
                      true},
        PlacementCase{"GroupWritableFile", kOwnerOnly, kGroupWrite, std::nullopt, false},
        PlacementCase{"OthersWritableFile", kOwnerOnly, kOthersWrite, std::nullopt, false},
        PlacementCase{"GroupWritableFolder", kGroupWrite, kOwnerOnly, std::nullopt, false},
        PlacementCase{"OthersWritableFolder", kOthersWrite, kOwnerOnly, std::nullopt, false},
        PlacementCase{"StickyWorldWritableFolder", kSticky, kOwnerOnly, std::nullopt, false},
        // A link's own mode means nothing; what it leads to, and both
        // folders, are what others could change.
        PlacementCase{"LinkToOwnerOnlyFile", kOwnerOnly, kOwnerOnly, kOwnerOnly, true},
        PlacementCase{"LinkToGroupWritableFile", kOwnerOnly, kGroupWrite, kOwnerOnly, false},
        PlacementCase{"LinkIntoGroupWritableFolder", kGroupWrite, kOwnerOnly, kOwnerOnly, false},
        PlacementCase{"LinkInGroupWritableFolder", kOwnerOnly, kOwnerOnly, kGroupWrite, false}),
    [](const auto& p) { return std::string(p.param.name); });

// dlopen() of a FIFO waits for a writer; a folder merely fails.
TEST(WebpLibrary, PathCandidateThatIsNoRegularFileIsPassedOver) {
  TempDir dir;
  const fs::path fifo = dir / "libwebp.so.7";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir / "libwebp.so");
  // The FIFO stands first, so the folder is reached only after the FIFO has been passed over.
  const std::vector<std::string> candidates{fifo.string(), (dir / "libwebp.so").string()};
  // Opening runs on its own thread so that a blocked call shows up as a timeout here instead of
  // hanging the whole test run.
  auto opening = std::async(std::launch::async, [&] { return WebpLibrary::Open(candidates).has_value(); });
  if (opening.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // The failure is recorded without leaving the test, because the future from std::async waits
    // for its thread when destroyed; returning now would hang. The blocked thread has to be
    // released first.
    ADD_FAILURE() << "blocked opening a FIFO";
    // A writer that comes and goes gives the blocked reader end-of-file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if no reader is waiting, so this thread cannot block
    // in its turn.
    if (writer >= 0) ::close(writer);
  }
  EXPECT_FALSE(opening.get());
}

// Runs a copy of the program with no standard input; its exit status.
int RunExecutable(const fs::path& exe, const std::vector<std::string>& args) {
  // The strings must outlive the spawn call, and pointers into them are taken only once the vector
  // is complete, since growing it could move them.
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The argument array must end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Exit statuses lie between 0 and 255, so -1 stands apart for a program that could not be
  // started or waited for, or that was ended by a signal.
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Uses the same cases, but here the program finds the library by itself, without a candidate list
// from the test.
class WebpLibraryBesideExecutable : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WebpLibraryBesideExecutable, WinsOverTheSystemsOnlyWhenOnlyItsOwnerCanWriteIt) {
  const PlacementCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "bin");
  fs::copy_file(QORIMGMAN_EXECUTABLE, dir / "bin" / "qorimgman");
  // Adds the library to the folder that already holds the program and then sets the folder's mode,
  // so the program runs from a folder others can write in the GroupWritableFolder case.
  const fs::path bin = FolderWithStub(dir, "bin", c.folder, c.file);
  const fs::path out = dir / "out.jpg";
  // The input is a WebP file, so a zero status already means that some libwebp was found and
  // decoded it.
  ASSERT_EQ(RunExecutable(bin / "qorimgman",
                          {"PNG_TO_JPG", "O=" + Fixture("webp/lossless.webp").string(), "D=" + out.string()}),
            0);
  const TBitmap result = LoadImageFile(out.string());
  if (c.taken) {
    ASSERT_EQ(result.Width(), test::kStubWebpSide);
    ASSERT_EQ(result.Height(), test::kStubWebpSide);
    // Pixel (8, 8) is in the middle of the first 16 x 16 block, away from the edge between the two
    // colours. JPEG is lossy, so each channel may be off by up to 3.
    const TPixel got = result.At(8, 8);
    EXPECT_NEAR(got.B, test::kStubTop.b, 3);
    EXPECT_NEAR(got.G, test::kStubTop.g, 3);
    EXPECT_NEAR(got.R, test::kStubTop.r, 3);
  } else {
    EXPECT_EQ(result.Width(), 8);
    EXPECT_EQ(result.Height(), 8);
  }
}

// link_folder stays empty, as this test does not read it.
INSTANTIATE_TEST_SUITE_P(
    Modes, WebpLibraryBesideExecutable,
    ::testing::Values(PlacementCase{"OwnerOnly", kOwnerOnly, kOwnerOnly, std::nullopt, true},
                      PlacementCase{"GroupWritableFolder", kGroupWrite, kOwnerOnly, std::nullopt, false},
                      PlacementCase{"GroupWritableLibrary", kOwnerOnly, kGroupWrite, std::nullopt, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WebpLibrary, FoundOnTheSystemPath) {
  EXPECT_NE(ProcessWebpLibrary(), nullptr) << "libwebp.so.7 (Debian libwebp7) must be installed";
}

}  // namespace
}  // namespace qim

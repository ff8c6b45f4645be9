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

#include "QorImgMan/statuses.h"
#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "raster/codecs/webp_library.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"
#include "tests/webp_stub_library.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr FailureKind kTruncated = FailureKind::Truncated;
constexpr FailureKind kCorrupt = FailureKind::Corrupt;
constexpr FailureKind kUnsupported = FailureKind::Unsupported;
constexpr FailureKind kTooLarge = FailureKind::TooLarge;

Data WebpFixture(const std::string& name) { return ReadFile(Fixture("webp/" + name)); }

// Expected pixels as R, G, B, A bytes row by row. Where alpha is 0 only alpha
// counts: cwebp does not keep the colour of fully transparent pixels.
Image Rgba8x8(const std::string& name) { return Reference("webp/" + name, 8, 8); }

class WebpFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WebpFiles, DecodeToExpectedPixels) { ExpectDecodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpFiles,
    ::testing::Values(
        // Lossless files give back the source bytes exactly.
        Decodes("Lossless", FromFixture("webp/lossless.webp"), Rgba8x8("opaque.rgba")),
        Decodes("LosslessWithAlpha", FromFixture("webp/lossless_alpha.webp"),
                Rgba8x8("alpha.rgba")),
        // Lossy files are compared with dwebp's output, made by the same library.
        Decodes("Lossy", FromFixture("webp/lossy.webp"), Rgba8x8("lossy.rgba")),
        Decodes("LossyWithAlphaChunk", FromFixture("webp/lossy_alpha.webp"),
                Rgba8x8("lossy_alpha.rgba"))),
    ParamName{});

class WebpRefusals : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WebpRefusals, FailWithKindAndReason) { ExpectRefused(GetParam()); }

// libwebp only says that it refused; a file shorter than its RIFF size, and
// an animation, are told apart by the container. lossless.webp: "VP8L" chunk
// from 12, its signature byte 0x2F at 20.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebpRefusals,
    ::testing::Values(
        Refused("Animated", FromFixture("webp/anim.webp"), kUnsupported,
                "webp: animation not supported"),
        Refused("TruncatedInRiffHeader", Cut(FromFixture("webp/lossless.webp"), 10), kTruncated,
                "truncated"),
        Refused("TruncatedInChunkHeader", Cut(FromFixture("webp/lossless.webp"), 24), kTruncated,
                "truncated"),
        Refused("TruncatedLossless", Cut(FromFixture("webp/lossless.webp"), 40), kTruncated,
                "truncated"),
        Refused("TruncatedLossy", Cut(FromFixture("webp/lossy.webp"), 80), kTruncated,
                "truncated"),
        Refused("TruncatedInAlphaChunk", Cut(FromFixture("webp/lossy_alpha.webp"), 50),
                kTruncated, "truncated"),
        Refused("TruncatedInImageAfterAlpha", Cut(FromFixture("webp/lossy_alpha.webp"), 120),
                kTruncated, "truncated"),
        Refused("BadLosslessSignature", FromFixture("webp/lossless.webp", {{20, {0x2E}}}),
                kCorrupt, "webp: bad header"),
        Refused("NotRiff", FromFixture("webp/lossless.webp", {{0, {'r'}}}), kCorrupt,
                "webp: bad header"),
        Refused("OverPixelLimit", WithLimit(FromFixture("webp/lossless.webp"), 63), kTooLarge,
                "too large")),
    ParamName{});

TEST(Webp, EveryCutIsTruncated) {
  for (const std::string name : {"lossless.webp", "lossless_alpha.webp", "lossy.webp",
                                 "lossy_alpha.webp", "anim.webp"}) {
    const Data full = WebpFixture(name);
    for (std::size_t n = 0; n < full.size(); ++n) {
      const Data cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_TRUE(FailsWith([&] { return DecodeImageData(name, cut); }, kTruncated, "truncated"))
          << name << " cut at " << n;
    }
  }
}

// ---- the canvas is paid for by the bitstream that colours its pixels ----

constexpr std::uint32_t kBigWidth = 4096, kBigHeight = 5120;  // beyond the 2^24 free pixels

void PutLe(Data& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Data Chunk(const std::string& tag, const Data& payload) {
  Data c(tag.begin(), tag.end());
  PutLe(c, static_cast<std::uint32_t>(payload.size()), 4);
  c.insert(c.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) c.push_back(0);
  return c;
}

Data Riff(const std::vector<Data>& chunks) {
  Data body = AsBytes("WEBP");
  for (const Data& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Data f = AsBytes("RIFF");
  PutLe(f, static_cast<std::uint32_t>(body.size()), 4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Data Vp8x(std::uint32_t width, std::uint32_t height) {
  Data payload{0x10, 0, 0, 0};  // alpha
  PutLe(payload, width - 1, 3);
  PutLe(payload, height - 1, 3);
  return Chunk("VP8X", payload);
}

// Lossless, every prefix code a single symbol: 15 bytes colour any canvas.
Data SolidVp8l(std::uint32_t width, std::uint32_t height) {
  LowBitFirstWriter bits;
  bits.Put(0x2F, 8);
  bits.Put(width - 1, 14);
  bits.Put(height - 1, 14);
  bits.Put(1, 1);  // alpha used
  bits.Put(0, 3);  // version
  bits.Put(0, 3);  // no transform, no colour cache, no meta prefix codes
  for (int code = 0; code < 5; ++code) {
    const bool alpha = code == 3;
    bits.Put(1, 1);  // simple code
    bits.Put(0, 1);  // one symbol
    bits.Put(alpha ? 1 : 0, 1);
    bits.Put(alpha ? 255 : 0, alpha ? 8 : 1);
  }
  return bits.Bytes();
}

std::size_t PixelsOtherThan(const TBitmap& b, TPixel want) {
  std::size_t n = 0;
  for (const TPixel& p : b.Pixels()) n += p == want ? 0 : 1;
  return n;
}

// cwebp's densest files: solid images, lossless, and lossy with an alpha
// plane behind a VP8X chunk. Their expected pixels are dwebp's.
TEST(WebpCanvas, DensestFilesOfAnEncoderLoad) {
  const TBitmap lossless = DecodeImageData("a.webp", WebpFixture("solid_lossless.webp"));
  ASSERT_EQ(lossless.Width(), 4096);
  ASSERT_EQ(lossless.Height(), 5120);
  EXPECT_EQ(PixelsOtherThan(lossless, TPixel{255, 255, 255, 255}), 0u);
  const TBitmap lossy = DecodeImageData("a.webp", WebpFixture("solid_lossy_alpha.webp"));
  ASSERT_EQ(lossy.Width(), 4096);
  ASSERT_EQ(lossy.Height(), 5120);
  EXPECT_EQ(PixelsOtherThan(lossy, TPixel{200, 120, 39, 128}), 0u);
}

class WebpPaddedCanvas : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WebpPaddedCanvas, IsTooLarge) { ExpectRefused(GetParam()); }

FormatCase TooLarge(std::string name, Input input) {
  return Refused(std::move(name), std::move(input), kTooLarge, "too large");
}

const Data kFiller(32768, 'f');

// Were its padding to pay, each file but the last would load, opaque black.
// The last is lossy_alpha.webp with its canvas and frame (VP8X at 24, the
// VP8 frame size at 76) widened to 4096 x 5120, over 78 bytes of VP8 data.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebpPaddedCanvas,
    ::testing::Values(
        TooLarge("UnknownChunkBeforeTheBitstream",
                 FromBytes("a.webp", Riff({Vp8x(kBigWidth, kBigHeight), Chunk("JUNK", kFiller),
                                           Chunk("VP8L", SolidVp8l(kBigWidth, kBigHeight))}))),
        TooLarge("MetadataAfterTheBitstream",
                 FromBytes("a.webp", Riff({Chunk("VP8L", SolidVp8l(kBigWidth, kBigHeight)),
                                           Chunk("EXIF", kFiller)}))),
        TooLarge("BytesPastTheRiffSize", [] {
          Data f = Riff({Chunk("VP8L", SolidVp8l(kBigWidth, kBigHeight))});
          f.insert(f.end(), kFiller.begin(), kFiller.end());
          return FromBytes("a.webp", f);
        }()),
        TooLarge("LossyBitstreamPaysLessThanLossless",
                 FromFixture("webp/lossy_alpha.webp",
                             {{24, {0xFF, 0x0F, 0x00, 0xFF, 0x13, 0x00}}, {76, {0x00, 0x10, 0x00, 0x14}}}))),
    ParamName{});

TEST(WebpLibrary, AbsentLibraryFailsWebpOnly) {
  const std::vector<std::string> bogus = {"/nonexistent-folder/libwebp.so.7", "libwebp-not-installed.so"};
  const std::optional<WebpLibrary> none = WebpLibrary::Open(bogus);
  EXPECT_FALSE(none.has_value());
  const Data file = WebpFixture("lossless.webp");
  EXPECT_TRUE(FailsWith([&] { return DecodeWebpWith(nullptr, file, Limits{}); }, kUnsupported,
                        "webp: library not available"));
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
  if (c.link_folder) {
    fs::create_directory(dir / "links");
    candidate = dir / "links" / "libwebp.so.7";
    fs::create_symlink(file, candidate);
    fs::permissions(dir / "links", *c.link_folder);
  }
  const std::optional<WebpLibrary> library =
      WebpLibrary::Open(std::vector<std::string>{candidate.string(), "libwebp.so.7"});
  ASSERT_TRUE(library.has_value());
  const TBitmap bitmap = DecodeWebpWith(&*library, WebpFixture("lossless.webp"), Limits{});
  if (c.taken) {
    ASSERT_EQ(bitmap.Width(), test::kStubWebpSide);
    EXPECT_TRUE(bitmap.At(0, 0) == (TPixel{test::kStubTop.b, test::kStubTop.g, test::kStubTop.r, 0xFF}));
  } else {
    EXPECT_TRUE(PixelsMatch(bitmap, Rgba8x8("opaque.rgba")));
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
    ParamName{});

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
  const fs::path bin = FolderWithStub(dir, "bin", c.folder, c.file);
  const fs::path out = dir / "out.jpg";
  ASSERT_EQ(RunExecutable(bin / "qorimgman",
                          {"PNG_TO_JPG", "O=" + Fixture("webp/lossless.webp").string(), "D=" + out.string()}),
            ShellStatus(PngToJpgStatus::Written));
  const TBitmap result = LoadImageFile(out.string());
  if (c.taken) {
    ASSERT_EQ(result.Width(), test::kStubWebpSide);
    ASSERT_EQ(result.Height(), test::kStubWebpSide);
    const TPixel got = result.At(8, 8);
    EXPECT_NEAR(got.B, test::kStubTop.b, 3);
    EXPECT_NEAR(got.G, test::kStubTop.g, 3);
    EXPECT_NEAR(got.R, test::kStubTop.r, 3);
  } else {
    EXPECT_EQ(result.Width(), 8);
    EXPECT_EQ(result.Height(), 8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WebpLibraryBesideExecutable,
    ::testing::Values(PlacementCase{"OwnerOnly", kOwnerOnly, kOwnerOnly, std::nullopt, true},
                      PlacementCase{"GroupWritableFolder", kGroupWrite, kOwnerOnly, std::nullopt, false},
                      PlacementCase{"GroupWritableLibrary", kOwnerOnly, kGroupWrite, std::nullopt, false}),
    ParamName{});

// Not a test of ours: the WebP tests above need the system's libwebp.
TEST(Environment, WebpLibraryIsOnTheSystemPath) {
  EXPECT_NE(ProcessWebpLibrary(), nullptr) << "libwebp.so.7 (Debian libwebp7) must be installed";
}

}  // namespace
}  // namespace qim

// The program as scripts see it: exit statuses, silence, and what is (or is
// not) written. Statuses are checked as the shell sees them (low 8 bits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>

#include "QorImgMan/statuses.h"
#include "raster/bitmap.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/jpeg_writer.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::MakeRgbaPng;
using test::ReadFile;
using test::RunQorimgman;
using test::TempDir;
using test::WriteFile;

std::vector<std::uint8_t> Bgra(const TBitmap& b) {
  std::vector<std::uint8_t> v;
  for (TPixel p : b.Pixels()) v.insert(v.end(), {p.B, p.G, p.R, p.A});
  return v;
}

TBitmap Solid(int w, int h, TPixel p) {
  TBitmap b = NewBlankBitmap(w, h);
  for (TPixel& q : b.Pixels()) q = p;
  return b;
}

void WritePng(const fs::path& path, const TBitmap& b) {
  WriteFile(path, MakeRgbaPng(static_cast<std::uint32_t>(b.Width()),
                              static_cast<std::uint32_t>(b.Height()), Bgra(b)));
}

// Runs the program and checks that it printed nothing at all.
int Status(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  // These checks do not stop the test, so the status is still returned and compared after
  // unexpected output.
  const test::RunResult r = RunQorimgman(args, cwd);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  return r.status;
}

// Noise compresses badly, so its JPEG is large whatever the size of the PNG.
TBitmap Noise(int w, int h, std::uint32_t seed) {
  // The standard fixes this generator's sequence and the braces below are evaluated left to right,
  // so one seed gives the same picture on each run.
  std::mt19937 random(seed);
  TBitmap b = NewBlankBitmap(w, h);
  for (TPixel& p : b.Pixels())
    p = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
         static_cast<std::uint8_t>(random()), 255};
  return b;
}

// Starts the program with no standard streams; `prepare` runs in the child
// just before it becomes the program, and a signal it left at its default
// stays at the default there.
pid_t StartQorimgman(const std::vector<std::string>& args,
                     const std::function<void()>& prepare = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    // An ignored signal stays ignored across execv, so the default is set by hand and does not
    // depend on how the tests were started.
    std::signal(SIGXFSZ, SIG_DFL);
    if (prepare) prepare();
    // execv wants writable strings, and these copies stay alive until the program replaces the
    // child.
    std::vector<std::string> copies(args);
    std::string exe = QORIMGMAN_EXECUTABLE;
    std::vector<char*> argv{exe.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // Only the parent gets here, as the child ends in execv or _exit. The caller has to pass the pid
  // to WaitForStatus, or the finished process stays as a zombie.
  return pid;
}

// The status as the shell reports it, 128 + the signal for a killed process.
int WaitForStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test a small origin, a mark, a broken PNG, an empty out folder and keep.jpg. Tests
// point D= at keep.jpg when they expect a failure and then compare its bytes, so a destination
// touched by mistake shows up.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePng(dir / "origin.png", Solid(40, 30, {10, 20, 30, 255}));
    TBitmap mark = Solid(10, 6, {200, 100, 50, 255});
    // The key is the bottom-left pixel, (0, height - 1), here row 5 of 6.
    mark.At(0, 5) = {0, 0, 0, 0};  // transparent key
    WritePng(dir / "mark.png", mark);
    // The eight signature bytes are right and what follows is cut, so the file passes the check
    // for a regular file and fails in loading.
    WriteFile(dir / "corrupt.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0});
    fs::create_directory(dir / "out");
    WriteFile(dir / "keep.jpg", {1, 2, 3, 4, 5});
  }
  std::string P(const std::string& name) const { return (dir / name).string(); }
  std::vector<std::uint8_t> Keep() const { return ReadFile(dir / "keep.jpg"); }
  std::size_t FilesIn(const std::string& sub) const {
    // Counts directory entries of any type, hidden ones included, which lets the tests spot a
    // temporary file left behind.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir / sub), fs::directory_iterator()));
  }
  TempDir dir;
};

// Commands are matched whole and by case. A known command without arguments gets past the front
// end and fails with its own status.
TEST_F(Cli, FrontEndStatuses) {
  EXPECT_EQ(Status({}), ShellStatus(FrontEndStatus::NoArguments));
  EXPECT_EQ(Status({"watermark"}), ShellStatus(FrontEndStatus::UnknownCommand));
  EXPECT_EQ(Status({"PNG_TO_JPGX"}), ShellStatus(FrontEndStatus::UnknownCommand));
  EXPECT_EQ(Status({""}), ShellStatus(FrontEndStatus::UnknownCommand));
  EXPECT_EQ(Status({"PNG_TO_JPG"}), ShellStatus(PngToJpgStatus::NoOrigin));
  EXPECT_EQ(Status({"WATERMARK"}), ShellStatus(WatermarkStatus::NoOrigin));
}

TEST_F(Cli, PngToJpgStatusesInOrder) {
  // The target is relative to the link's own folder, so it resolves whatever the working
  // directory. The fifo has no writer: a program that opened it for plain reading would hang here.
  fs::create_symlink("origin.png", dir / "link.png");
  ::mkfifo(P("fifo.png").c_str(), 0600);
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("missing.png"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotAFile));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("out"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotAFile));
  // A device that never ends has to be turned down by its type, before its content is read.
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=/dev/zero", "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotAFile));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("fifo.png"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotAFile));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("corrupt.png"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotLoaded));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("origin.png")}),
            ShellStatus(PngToJpgStatus::NoDestination));
  // A bare name has no folder part and counts as a missing folder, although ./r.jpg is accepted in
  // a later test.
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("origin.png"), "D=a.jpg"}),
            ShellStatus(PngToJpgStatus::DestinationFolderMissing));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("origin.png"), "D=" + P("nowhere/a.jpg")}),
            ShellStatus(PngToJpgStatus::DestinationFolderMissing));
  EXPECT_EQ(FilesIn("out"), 0u);
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("link.png"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::Written));
  EXPECT_EQ(FilesIn("out"), 1u);
}

TEST_F(Cli, PngToJpgFailureLeavesTheDestinationAlone) {
  // 65501 pixels wide cannot be encoded as JPEG.
  WritePng(dir / "wide.png", Solid(65501, 1, {1, 2, 3, 255}));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("wide.png"), "D=" + P("keep.jpg")}),
            ShellStatus(PngToJpgStatus::ConvertingFailed));
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("corrupt.png"), "D=" + P("keep.jpg")}),
            ShellStatus(PngToJpgStatus::OriginNotLoaded));
  // One failure came in encoding and the other in loading, and neither may touch these five bytes.
  EXPECT_EQ(Keep(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // A directory where the file should go fails the write.
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("origin.png"), "D=" + P("out")}),
            ShellStatus(PngToJpgStatus::ConvertingFailed));
}

TEST_F(Cli, PngToJpgKeysAndPixels) {
  // Over white: (0,0,255,128) blends to (126,126,255,255); a fully
  // transparent pixel stays white; the transparent bottom-left key hides
  // nothing visible.
  TBitmap src = Solid(3, 2, {0, 0, 0, 0});
  src.At(0, 0) = {0, 0, 255, 128};
  src.At(1, 0) = {5, 6, 7, 255};
  WritePng(dir / "a.png", src);
  // A repeated key takes its last value, so missing.png and nowhere/x.jpg do not matter. Q, W and
  // H are ignored by this command even when malformed, as is the lower-case o.
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("missing.png"), "O=" + P("a.png"), "Q=abc", "W=x",
                    "H=?", "o=bad", "D=" + P("nowhere/x.jpg"), "D=" + P("out/a.jpg")}),
            ShellStatus(PngToJpgStatus::Written));
  TBitmap expected = Solid(3, 2, {255, 255, 255, 255});
  expected.At(0, 0) = {126, 126, 255, 255};
  expected.At(1, 0) = {5, 6, 7, 255};
  // Byte equality with the encoder's own output pins the quality at 100 as well as the pixels.
  EXPECT_EQ(ReadFile(dir / "out/a.jpg"), EncodeJpeg(expected, 100));

  // An opaque input with a black bottom-left pixel: every black pixel is white.
  TBitmap opaque = Solid(2, 2, {0, 0, 0, 255});
  // The key is the black pixel at (0, 1). This one, at the bottom right, has another colour and
  // has to survive.
  opaque.At(1, 1) = {9, 9, 9, 255};
  WritePng(dir / "o.png", opaque);
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("o.png"), "D=" + P("out/o.jpg")}),
            ShellStatus(PngToJpgStatus::Written));
  TBitmap white = Solid(2, 2, {255, 255, 255, 255});
  white.At(1, 1) = {9, 9, 9, 255};
  EXPECT_EQ(ReadFile(dir / "out/o.jpg"), EncodeJpeg(white, 100));
}

TEST_F(Cli, KeysAreCaseSensitiveAndValuesKeepTheirText) {
  // O=O=x names the file "O=x"; ./ is a directory part, a bare name is not.
  WritePng(dir / "O=x", Solid(2, 2, {1, 2, 3, 255}));
  // The argument splits at the first = only, so the rest of the text, O=x, is the value.
  EXPECT_EQ(Status({"PNG_TO_JPG", "O=O=x", "D=./r.jpg"}, dir.path()),
            ShellStatus(PngToJpgStatus::Written));
  EXPECT_TRUE(fs::exists(dir / "r.jpg"));
  EXPECT_EQ(Status({"PNG_TO_JPG", "o=" + P("O=x"), "D=./s.jpg"}, dir.path()),
            ShellStatus(PngToJpgStatus::NoOrigin));
  EXPECT_EQ(Status({"PNG_TO_JPG", "XO=" + P("O=x"), "D=./s.jpg"}, dir.path()),
            ShellStatus(PngToJpgStatus::NoOrigin));
}

TEST_F(Cli, WatermarkNumberArguments) {
  const std::string o = "O=" + P("origin.png"), w = "W=" + P("mark.png");
  // 0 and 101 lie just outside the range 1 to 100, and $65 is hexadecimal for 101. A blank after
  // the digits is refused, though one before them is accepted below.
  for (const char* q : {"Q=0", "Q=101", "Q=", "Q=abc", "Q=50 ", "Q=-1", "Q=$65"})
    EXPECT_EQ(Status({"WATERMARK", o, w, "D=" + P("out/q.jpg"), q}),
              ShellStatus(FrontEndStatus::BadQuality)) << q;
  EXPECT_EQ(Status({"WATERMARK", "H=x", o, w, "D=" + P("out/q.jpg")}),
            ShellStatus(FrontEndStatus::BadHeight));
  // With two bad values, the first on the command line decides the status.
  EXPECT_EQ(Status({"WATERMARK", "Q=abc", "H=x"}), ShellStatus(FrontEndStatus::BadQuality));
  EXPECT_EQ(Status({"WATERMARK", "H=x", "Q=abc"}), ShellStatus(FrontEndStatus::BadHeight));
  // Nothing after the bad value is read, so the missing origin is never noticed.
  EXPECT_EQ(Status({"WATERMARK", "Q=0", "O=" + P("missing.png")}),
            ShellStatus(FrontEndStatus::BadQuality));
  EXPECT_EQ(FilesIn("out"), 0u);

  // $64 is 100 and 0x32 is 50, so both hexadecimal forms, a leading blank and a plus sign are
  // read.
  for (const char* q : {"Q=1", "Q=100", "Q=$64", "Q= +0x32"})
    EXPECT_EQ(Status({"WATERMARK", o, w, "D=" + P("out/q.jpg"), q}),
              ShellStatus(WatermarkStatus::Written)) << q;
  // A negative height means no scaling.
  EXPECT_EQ(Status({"WATERMARK", o, w, "D=" + P("out/h.jpg"), "H=-5"}),
            ShellStatus(WatermarkStatus::Written));
  const TBitmap h = LoadImageFile(P("out/h.jpg"));
  EXPECT_EQ(h.Width(), 40);
  EXPECT_EQ(h.Height(), 30);
}

TEST_F(Cli, WatermarkStatusesInOrder) {
  const std::string o = "O=" + P("origin.png"), w = "W=" + P("mark.png");
  EXPECT_EQ(Status({"WATERMARK", "W=" + P("missing.png")}), ShellStatus(WatermarkStatus::NoOrigin));
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("out"), w}),
            ShellStatus(WatermarkStatus::OriginNotAFile));
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("corrupt.png"), w}),
            ShellStatus(WatermarkStatus::OriginNotLoaded));
  EXPECT_EQ(Status({"WATERMARK", o}), ShellStatus(WatermarkStatus::NoMark));
  // Both the mark and the destination folder are bad; the mark is reported, so it is checked
  // before the destination.
  EXPECT_EQ(Status({"WATERMARK", o, "W=" + P("missing.png"), "D=" + P("nowhere/x.jpg")}),
            ShellStatus(WatermarkStatus::MarkNotAFile));
  EXPECT_EQ(Status({"WATERMARK", o, "W=" + P("corrupt.png")}),
            ShellStatus(WatermarkStatus::MarkNotLoaded));
  EXPECT_EQ(Status({"WATERMARK", o, w, "D=x.jpg"}),
            ShellStatus(WatermarkStatus::DestinationFolderMissing));
  EXPECT_EQ(Status({"WATERMARK", o, w, "D=" + P("nowhere/x.jpg")}),
            ShellStatus(WatermarkStatus::DestinationFolderMissing));
  // 1 x 1 scaled to a height of 2000000000 cannot be allocated.
  WritePng(dir / "dot.png", Solid(1, 1, {1, 2, 3, 255}));
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("dot.png"), w, "D=" + P("keep.jpg"), "H=2000000000"}),
            ShellStatus(WatermarkStatus::ScalingOriginFailed));
  // 10 x 100 at height 4 is 0 wide: nothing can be written.
  WritePng(dir / "thin.png", Solid(10, 100, {1, 2, 3, 255}));
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("thin.png"), w, "D=" + P("keep.jpg"), "H=4"}),
            ShellStatus(WatermarkStatus::SavingFailed));
  // The last two failures come after the destination was accepted, so keep.jpg is the evidence
  // that it was not opened for writing too early.
  EXPECT_EQ(Keep(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(FilesIn("out"), 0u);
  EXPECT_EQ(Status({"WATERMARK", o, w, "D=./x.jpg"}, dir.path()),
            ShellStatus(WatermarkStatus::Written));
}

TEST_F(Cli, UnexpectedFailurePrintsOneLineAndGives217) {
  // 2 x 1 at a height of 2147483647 is 4294967294 wide: outside 32 bits.
  WritePng(dir / "two.png", Solid(2, 1, {1, 2, 3, 255}));
  // Status cannot be used here, since it requires silence and this failure prints a line.
  const test::RunResult r = RunQorimgman(
      {"WATERMARK", "O=" + P("two.png"), "W=" + P("mark.png"), "D=" + P("keep.jpg"),
       "H=2147483647"});
  EXPECT_EQ(r.status, ShellStatus(FrontEndStatus::UnexpectedFailure));
  EXPECT_EQ(r.out, "std::range_error: computed size outside the 32-bit range\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Keep(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(Cli, WatermarkDrawsCentredAndWritesTheExactJpeg) {
  // 400 x 300 with a 100 x 50 mark: drawn at (150, 125), the key pixel left out.
  WritePng(dir / "big.png", Solid(400, 300, {255, 255, 255, 255}));
  // One odd pixel in each of two opposite corners tells a shifted or mirrored mark from a right
  // one.
  TBitmap mark = Solid(100, 50, {0, 0, 255, 128});
  mark.At(0, 49) = {0, 0, 0, 0};
  mark.At(99, 0) = {40, 50, 60, 255};
  WritePng(dir / "m.png", mark);
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("big.png"), "W=" + P("m.png"), "D=" + P("out/r.jpg"),
                    "Q=85"}),
            ShellStatus(WatermarkStatus::Written));
  TBitmap expected = Solid(400, 300, {255, 255, 255, 255});
  // The mark covers columns 150 to 249 and rows 125 to 174. Its key (0, 49) lands on (150, 174)
  // and leaves the origin white there, and its opaque pixel (99, 0) lands on (249, 125).
  for (int y = 125; y < 175; ++y)
    for (int x = 150; x < 250; ++x) expected.At(x, y) = {126, 126, 255, 255};
  expected.At(150, 174) = {255, 255, 255, 255};
  expected.At(249, 125) = {40, 50, 60, 255};
  EXPECT_EQ(ReadFile(dir / "out/r.jpg"), EncodeJpeg(expected, 85));
}

TEST_F(Cli, WatermarkWithoutDestinationReplacesTheOrigin) {
  fs::copy_file(dir / "origin.png", dir / "work.png");
  ::chmod(P("work.png").c_str(), 0604);
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("work.png"), "W=" + P("mark.png")}),
            ShellStatus(WatermarkStatus::Written));
  const std::vector<std::uint8_t> bytes = ReadFile(dir / "work.png");
  ASSERT_GE(bytes.size(), 4u);
  // FF D8 opens a JPEG: the file keeps its .png name but now holds a JPEG.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  struct stat st;
  ::stat(P("work.png").c_str(), &st);
  // 0604 is not what a new file gets under a usual umask, so finding it shows that the mode was
  // carried over. The mask removes the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(Cli, WatermarkScalesAndFits) {
  WritePng(dir / "wide.png", Solid(400, 200, {10, 20, 30, 255}));
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("wide.png"), "W=" + P("mark.png"),
                    "D=" + P("out/s.jpg"), "H=50"}),
            ShellStatus(WatermarkStatus::Written));
  const TBitmap s = LoadImageFile(P("out/s.jpg"));
  EXPECT_EQ(s.Width(), 100);
  EXPECT_EQ(s.Height(), 50);

  // 200 x 300 with a 300 x 200 mark: the mark becomes 200 x 133 at (0, 84).
  WritePng(dir / "tall.png", Solid(200, 300, {10, 20, 30, 255}));
  TBitmap big_mark = Solid(300, 200, {200, 100, 50, 255});
  big_mark.At(0, 199) = {0, 0, 0, 0};
  WritePng(dir / "bigmark.png", big_mark);
  EXPECT_EQ(Status({"WATERMARK", "O=" + P("tall.png"), "W=" + P("bigmark.png"),
                    "D=" + P("out/f.jpg")}),
            ShellStatus(WatermarkStatus::Written));
  const TBitmap f = LoadImageFile(P("out/f.jpg"));
  // Differences are taken as int, so they can be negative, and alpha is left out because the JPEG
  // stores none. Scaling and JPEG loss move colours a little, hence the allowance of 6.
  auto near = [](TPixel p, TPixel q) {
    return std::abs(p.B - q.B) <= 6 && std::abs(p.G - q.G) <= 6 && std::abs(p.R - q.R) <= 6;
  };
  const TPixel origin{10, 20, 30, 255}, drawn{200, 100, 50, 255};
  // The mark covers rows 84 to 216. The samples lie four rows to either side of each edge, 80 and
  // 88 at the top, 212 and 220 at the bottom, so slight blur at an edge does no harm but a mark
  // several rows off is noticed.
  EXPECT_TRUE(near(f.At(100, 80), origin));
  EXPECT_TRUE(near(f.At(100, 88), drawn));
  EXPECT_TRUE(near(f.At(100, 212), drawn));
  EXPECT_TRUE(near(f.At(100, 220), origin));
}

TEST_F(Cli, FileSizeLimitFailsTheSaveStep) {
  WritePng(dir / "noise.png", Noise(120, 120, 1));
  const auto limited = [] {
    // 4096 bytes is less than the JPEG of this noise needs. Going over the limit raises SIGXFSZ,
    // which kills by default, so the exit statuses expected below mean that the program survives
    // the signal and reports the failed write.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  // Counted after the inputs are in place, so equality at the end means that no temporary is left.
  const std::size_t entries = FilesIn(".");
  EXPECT_EQ(WaitForStatus(StartQorimgman(
                {"WATERMARK", "O=" + P("noise.png"), "W=" + P("mark.png"), "D=" + P("keep.jpg")},
                limited)),
            ShellStatus(WatermarkStatus::SavingFailed));
  EXPECT_EQ(WaitForStatus(StartQorimgman({"PNG_TO_JPG", "O=" + P("noise.png"), "D=" + P("keep.jpg")},
                                         limited)),
            ShellStatus(PngToJpgStatus::ConvertingFailed));
  EXPECT_EQ(Keep(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(FilesIn("."), entries);
}

TEST_F(Cli, KilledWriterLeavesTheOldOrTheNewFile) {
  // The longest names once had to be written in place.
  for (const std::string& name : {std::string("photo.jpg"), std::string(246, 'k') + ".jpg"}) {
    // 246 letters and .jpg make 250 characters, five short of the usual Linux limit of 255, which
    // leaves little room for a temporary name built by adding to this one.
    SCOPED_TRACE(name.size());
    WritePng(dir / "noise.png", Noise(160, 120, 2));
    const std::vector<std::string> args{"PNG_TO_JPG", "O=" + P("noise.png"), "D=" + P("out/" + name)};
    // The quickest of a few whole runs, so that a busy moment does not
    // spread the kills far past the end of the job.
    auto full_run = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_EQ(WaitForStatus(StartQorimgman(args)), ShellStatus(PngToJpgStatus::Written));
      full_run = std::min(full_run, std::chrono::steady_clock::now() - started);
    }
    // The same input gives the same bytes each time, so one finished run tells what a complete
    // file looks like in the runs below.
    const std::vector<std::uint8_t> replaced = ReadFile(dir / "out" / name);
    const std::vector<std::uint8_t> original(7000, 0x55);
    WriteFile(dir / "out" / name, original);

    // A kill between naming the finished file and renaming it leaves that
    // name, complete; it lives for microseconds, so it is rare.
    std::mt19937 random(7);
    // Kills are spread evenly from the start of the program to its full run time. The seed fixes
    // the chosen moments, but not how far the program has come at each.
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(full_run).count());
    int momentary_names = 0;
    for (int run = 0; run < 40; ++run) {
      const pid_t pid = StartQorimgman(args);
      ::usleep(static_cast<useconds_t>(moment(random)));
      ::kill(pid, SIGKILL);
      // Waiting comes after the kill: until then a finished process stays a zombie and holds its
      // pid, so the signal cannot reach another process.
      WaitForStatus(pid);
      for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().filename() == name) continue;
        ASSERT_EQ(e.path().filename().string()[0], '.') << "run " << run;
        ASSERT_EQ(ReadFile(e.path()), replaced) << "run " << run << " left a partial file";
        fs::remove(e.path());
        ++momentary_names;
      }
      const std::vector<std::uint8_t> now = ReadFile(dir / "out" / name);
      ASSERT_TRUE(now == original || now == replaced) << "run " << run << ": " << now.size() << " bytes";
    }
    EXPECT_LE(momentary_names, 3);
    // The next name scans the same folder, where a leftover photo.jpg would fail the check for a
    // leading dot.
    fs::remove(dir / "out" / name);
  }
}

// A tmpfs over a fresh folder, as small as a test can fill. Mounting needs
// root outside a container, so without it the tests that use one skip.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path where) : where_(std::move(where)) {
    fs::create_directory(where_);
    // On failure mounted_ is false and the folder is an ordinary one, so callers have to ask
    // mounted() before filling it, or they would fill the real disk.
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=512k,nr_inodes=64,mode=0755") == 0;
  }
  // MNT_DETACH takes the mount away even when it is busy. This has to happen before the temporary
  // folder around it is removed, and the bare folder that remains serves the next mount.
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return where_; }

  // Writes pages until one does not fit whole. The filler needs an inode itself, so this has to
  // run before UseAllInodes.
  void UseAllSpace() const {
    const int fd = ::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> page(4096, 0x11);
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    ::close(fd);
  }
  // Empty files take inodes but no data pages. O_EXCL makes each name a new file, so the loop ends
  // when the file system refuses another.
  void UseAllInodes() const {
    for (int i = 0;; ++i) {
      const int fd = ::open((where_ / ("i" + std::to_string(i))).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(Cli, FullFileSystemLeavesTheOldFileAlone) {
  WritePng(dir / "noise.png", Noise(100, 100, 3));
  WritePng(dir / "noisemark.png", Noise(100, 100, 4));
  WritePng(dir / "plain.png", Solid(200, 200, {90, 80, 70, 255}));
  // What each command writes when nothing is short.
  ASSERT_EQ(Status({"PNG_TO_JPG", "O=" + P("noise.png"), "D=" + P("out/converted.jpg")}),
            ShellStatus(PngToJpgStatus::Written));
  ASSERT_EQ(Status({"WATERMARK", "O=" + P("plain.png"), "W=" + P("noisemark.png"),
                    "D=" + P("out/marked.jpg")}),
            ShellStatus(WatermarkStatus::Written));
  const std::vector<std::uint8_t> converted = ReadFile(dir / "out/converted.jpg");
  const std::vector<std::uint8_t> marked = ReadFile(dir / "out/marked.jpg");
  // If the result fitted in the blocks the origin already has, writing over it could succeed
  // without free space and the expectations below would not hold.
  ASSERT_GT(marked.size(), 8192u);  // more than the plain PNG's blocks
  ASSERT_GT(converted.size(), 8192u);

  struct Case {
    const char* what;
    bool space_used, inodes_used;
    std::size_t destination_size;  // a large one already holds the blocks needed
  };
  for (const Case c : {Case{"no space, no inodes", true, true, 5},
                       Case{"no space", true, false, 5},
                       Case{"no inodes", false, true, 5},
                       Case{"no inodes, longer old file", false, true, 100000},
                       Case{"no space, no inodes, longer old file", true, true, 100000}}) {
    SCOPED_TRACE(c.what);
    SmallFileSystem small(dir / "small");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path origin = small.path() / "origin.png", destination = small.path() / "old.jpg";
    fs::copy_file(dir / "plain.png", origin);
    const std::vector<std::uint8_t> plain = ReadFile(origin), old(c.destination_size, 0x42);
    WriteFile(destination, old);
    if (c.space_used) small.UseAllSpace();
    if (c.inodes_used) small.UseAllInodes();
    const std::size_t entries = FilesIn("small");

    const bool space_for_origin = !c.space_used;
    // An old file at least as long as the new one already owns the blocks to take it in place,
    // even when no space is free. The 5-byte file does not, so it depends on free space.
    const bool space_for_destination = !c.space_used || c.destination_size >= converted.size();
    // WATERMARK without D= replaces the origin.
    EXPECT_EQ(Status({"WATERMARK", "O=" + origin.string(), "W=" + P("noisemark.png")}),
              ShellStatus(space_for_origin ? WatermarkStatus::Written
                                           : WatermarkStatus::SavingFailed));
    // With space but no inodes, no second file can be created on this file system, and the write
    // is still expected to succeed.
    EXPECT_EQ(ReadFile(origin), space_for_origin ? marked : plain);
    EXPECT_EQ(Status({"PNG_TO_JPG", "O=" + P("noise.png"), "D=" + destination.string()}),
              ShellStatus(space_for_destination ? PngToJpgStatus::Written
                                                : PngToJpgStatus::ConvertingFailed));
    EXPECT_EQ(ReadFile(destination), space_for_destination ? converted : old);
    EXPECT_EQ(FilesIn("small"), entries);
  }
}

}  // namespace
}  // namespace qim

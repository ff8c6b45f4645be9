/*
 * Gives the tests file access, scratch folders, runs of the program in a child process, PNG files
 * built in memory, a netpbm reader and two decoder tunings. File contents travel as plain byte
 * vectors, so a built PNG can be altered before it is written or loaded. The PNG helpers are
 * layered: pixels become filtered rows, rows become a zlib stream, and the stream is wrapped in
 * chunks with checksums. Broken setup throws std::runtime_error, while a run of the program that
 * ends badly is reported through its status.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

#include "raster/codecs/png_unfilter.h"
#include "raster/codecs/zlib_stream.h"

namespace qim::test {

namespace fs = std::filesystem;

fs::path SourceDir() { return fs::path(QORIMGMAN_SOURCE_DIR); }
fs::path SharedTestData() { return SourceDir().parent_path() / "shared" / "testdata"; }
fs::path Fixture(const std::string& relative) { return SourceDir() / "tests" / "fixtures" / relative; }

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
  // one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards that buffer
// holds the real name.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qorimgman-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Permissions are added to a folder before the iterator advances into it, so a closed subfolder
  // can be opened on the next step. Later calls overwrite the error code, so a failed walk does
  // not prevent the removal.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); ++it)
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {
// Reads until end of file, which a pipe reports only once every copy of its write end is closed.
// The parent must therefore close its own write ends before calling this.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}
}  // namespace

// The program, opened while the tests still run as who started them: a
// test that runs it as another user execs it through this descriptor, so
// that a build tree inside a folder closed to others (as mktemp -d makes
// one) does not keep it from starting.
const int g_program = ::open(QORIMGMAN_EXECUTABLE, O_RDONLY | O_CLOEXEC);

RunResult RunQorimgman(const std::vector<std::string>& args, const fs::path& cwd) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An empty standard input keeps the program from waiting on the terminal of whoever runs the
    // tests.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // Failures in the child can't be thrown to the test, so they become exit codes: 126 for the
    // folder, 127 when the program won't start. _exit skips the exit handlers and buffered output
    // inherited from the test process.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    std::string exe = QORIMGMAN_EXECUTABLE;
    argv.push_back(exe.data());
    // exec takes mutable pointers, so they point into copies, which are complete before the first
    // address is taken and must live until the exec.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fexecve returns only on failure, in which case the path is tried instead.
    if (g_program >= 0) ::fexecve(g_program, argv.data(), environ);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  r.out = drain(out_pipe[0]);  // the program prints at most one line, so no deadlock
  r.err = drain(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Exit codes end at 255, so adding 1000 keeps signals apart: a death by signal 11 gives 1011.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  return r;
}

// The length counts the data alone, but the CRC covers type and data. An empty IEND thus takes 12
// bytes: 4 of zero length, 4 of type, 4 of CRC.
void AppendChunk(std::vector<std::uint8_t>& png, const std::string& type,
                 const std::vector<std::uint8_t>& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(n >> s));
  std::vector<std::uint8_t> body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(crc >> s));
}

std::vector<std::uint8_t> Zlib(const std::vector<std::uint8_t>& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  if (::compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  // compress has replaced the upper bound in size with the real length, so the unused tail is cut
  // off.
  out.resize(size);
  return out;
}

// The rows must already carry their filter bytes; nothing is checked against the header fields.
// Extra chunks land between IHDR and IDAT in the order given, which is where a palette or
// transparency chunk has to be.
std::vector<std::uint8_t> MakePng(
    std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour_type,
    const std::vector<std::uint8_t>& filtered_rows,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& extra_chunks) {
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, 0});
  AppendChunk(png, "IHDR", ihdr);
  for (const auto& [type, data] : extra_chunks) AppendChunk(png, type, data);
  AppendChunk(png, "IDAT", Zlib(filtered_rows));
  AppendChunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> MakeRgbaPng(std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::uint8_t>& bgra, bool interlaced) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::vector<std::uint8_t> rows;
  const std::span<const Pass> passes =
      interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole);
  for (const Pass& pass : passes) {
    // A pass without columns must add nothing, not even filter bytes. An interlaced 3x1 image
    // skips the second pass, which starts at column 4, and gets one-pixel rows for columns 0, 2
    // and 1.
    if (pass.x0 >= width) continue;
    for (std::uint32_t y = pass.y0; y < height; y += pass.dy) {
      // Filter type 0: the row's bytes are stored unchanged.
      rows.push_back(0);
      for (std::uint32_t x = pass.x0; x < width; x += pass.dx) {
        const std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
        // The input is BGRA, while PNG stores RGBA.
        rows.insert(rows.end(), {p[2], p[1], p[0], p[3]});
      }
    }
  }
  std::vector<std::uint8_t> png = MakePng(width, height, 8, 6, rows);
  if (interlaced) {
    // The IHDR's last byte, then its CRC over the type and the data.
    constexpr std::size_t kIhdr = 8 + 4;
    // MakePng wrote 0 for the interlace method, at offset 12 + 4 + 12 = 28; the CRC follows at 29
    // and has to be recomputed.
    png[kIhdr + 4 + 12] = 1;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, &png[kIhdr], 4 + 13));
    for (std::size_t i = 0; i < 4; ++i)
      png[kIhdr + 4 + 13 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  return png;
}

NetpbmImage ReadNetpbm(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = ReadFile(path);
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < bytes.size() && (std::isspace(bytes[pos]) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      else
        ++pos;
    }
  };
  // Yields 0 when no digit follows, so a header that ends before its maxval is refused by the
  // comparison with 255.
  auto number = [&] {
    skip_space();
    int v = 0;
    while (pos < bytes.size() && std::isdigit(bytes[pos])) v = v * 10 + (bytes[pos++] - '0');
    return v;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
    throw std::runtime_error("not a binary PGM or PPM: " + path.string());
  pos = 2;
  NetpbmImage img;
  img.channels = bytes[1] == '5' ? 1 : 3;
  img.width = number();
  img.height = number();
  if (number() != 255) throw std::runtime_error("maxval is not 255: " + path.string());
  // Skipping more than one byte here would be wrong, since a first sample may itself equal a space
  // or '#'.
  ++pos;  // the single whitespace byte before the samples
  const std::size_t n = std::size_t(img.width) * std::size_t(img.height) * std::size_t(img.channels);
  if (bytes.size() < pos + n) throw std::runtime_error("short netpbm file: " + path.string());
  img.samples.assign(bytes.data() + pos, bytes.data() + pos + n);
  return img;
}

Tuning PlainTuning() { return Tuning{}; }

// The inflater and unfilter path depend on what the two queries report, so the same test may take
// different paths in different environments; Describe shows which.
Tuning HelpedTuning() {
  Tuning tuning;
  tuning.overlap = true;
  tuning.decoder_helper = true;
  tuning.split_rows = true;
  tuning.helper_from_pixels = 0;
  tuning.inflater = LenientRunsOnIsal() ? Inflater::kIsal : Inflater::kZlib;
  tuning.unfilter = FastestUnfilterPath();
  tuning.key_colour = KeyColourWay::kGuessWithSearch;
  return tuning;
}

// Helpers that are off are left out of the text, and enum values without a name here appear as
// numbers.
std::string Describe(const Tuning& tuning) {
  std::string text = tuning.overlap ? "two threads" : "one thread";
  text += tuning.decoder_helper ? ", decoder helper" : "";
  text += tuning.split_rows ? ", rows split" : "";
  text += tuning.inflater == Inflater::kIsal ? ", ISA-L" : ", zlib";
  text += ", unfilter " + std::to_string(static_cast<int>(tuning.unfilter));
  text += ", key colour " + std::to_string(static_cast<int>(tuning.key_colour));
  return text;
}

}  // namespace qim::test

// Replays files (or every file in given folders) through a fuzz target
// without libFuzzer, so that the corpus runs in the ordinary sanitizer build.
// A named path that is missing, unreadable or holds no file fails the run:
// a renamed or emptied corpus would otherwise pass without testing anything.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  if (in.bad()) return false;
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

// The number of files replayed from one named path, or -1 when one of them
// could not be read.
long ReplayPath(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(path)) return Replay(path) ? 1 : -1;
  long count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    if (!Replay(entry.path())) return -1;
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file-or-folder...\n", argv[0]);
    return 2;
  }
  long total = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      std::fprintf(stderr, "missing: %s\n", argv[i]);
      return 1;
    }
    const long count = ReplayPath(path);
    if (count <= 0) {
      std::fprintf(stderr, count < 0 ? "unreadable file in: %s\n" : "no file in: %s\n", argv[i]);
      return 1;
    }
    total += count;
  }
  std::printf("replayed %ld inputs\n", total);
  return 0;
}

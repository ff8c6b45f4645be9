// The batch example of scripts/batch_example.sh, run as a reader would run
// it: many files at once, one of them broken, every output and every
// file's status checked. Its outputs must be the pinned single-job outputs,
// so parallel jobs writing side by side change nothing in one another.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pinned_outputs.h"
#include "tests/sha256.h"
#include "tests/test_support.h"

namespace qim::test {
namespace {

namespace fs = std::filesystem;

fs::path BatchScript() { return SourceDir() / "scripts" / "batch_example.sh"; }

std::string TextOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The find ... | xargs ... pipeline of the script, the part the README shows.
std::string ScriptPipeline() {
  const std::string script = TextOf(BatchScript());
  const std::size_t start = script.find("find \"$src\"");
  const std::size_t end = script.find("' sh \"$src\" \"$dst\"\n", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return script.substr(start, end + std::string("' sh \"$src\" \"$dst\"").size() - start);
}

struct BatchRun {
  int status = -1;
  std::string statuses, errors;  // its standard output and standard error
};

// `sh scripts/batch_example.sh src dst > statuses.txt`, from `work`, with
// the built program first on PATH and no standard input.
BatchRun RunBatchExample(const fs::path& work) {
  const fs::path program_dir = fs::path(QORIMGMAN_EXECUTABLE).parent_path();
  const std::string command = "cd '" + work.string() + "' && PATH='" + program_dir.string() +
                              "':\"$PATH\" sh '" + BatchScript().string() +
                              "' src dst > statuses.txt 2> errors.txt < /dev/null";
  BatchRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.statuses = TextOf(work / "statuses.txt");
  run.errors = TextOf(work / "errors.txt");
  return run;
}

// "STATUS NAME" lines by name; a name seen twice is reported.
std::map<std::string, int> StatusesByName(const std::string& text) {
  std::map<std::string, int> statuses;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << "line without a status: " << line;
    if (blank == std::string::npos) continue;
    const std::string name = line.substr(blank + 1);
    EXPECT_EQ(statuses.count(name), 0u) << "status printed twice for " << name;
    statuses[name] = std::stoi(line.substr(0, blank));
  }
  return statuses;
}

std::set<std::string> RegularFilesUnder(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) names.insert(fs::relative(entry.path(), root).string());
  return names;
}

struct BatchInput {
  std::string name;        // under src/, as the batch meets it
  fs::path copied_from;    // empty: written by the test
  std::string pinned_as;   // the origin in the pinned table; empty: no output
  int status;
};

// Names with blanks, quotes and a leading '-' and deep folders; many copies
// of one file in one folder, so jobs run side by side in the same place.
std::vector<BatchInput> BatchInputs() {
  const fs::path pngsuite = SharedTestData() / "pngsuite";
  std::vector<BatchInput> inputs = {
      {"basn6a08.png", pngsuite / "basn6a08.png", "testdata/pngsuite/basn6a08.png", 0},
      {"deep/er folder/basn3p08.png", pngsuite / "basn3p08.png", "testdata/pngsuite/basn3p08.png", 0},
      {"-tbrn2c08.png", pngsuite / "tbrn2c08.png", "testdata/pngsuite/tbrn2c08.png", 0},
      {"it's \"quoted\" $HOME.png", pngsuite / "basi0g16.png", "testdata/pngsuite/basi0g16.png", 0},
      {"broken.png", {}, {}, 103},
  };
  for (int i = 0; i < 24; ++i)
    inputs.push_back({"many/logo " + std::to_string(i) + ".png", SourceDir() / "samples" / "logo.png",
                      "samples/logo.png", 0});
  return inputs;
}

// A PNG cut short inside its image data: the signature and header are
// good, so it is chosen as PNG and then refused.
std::vector<std::uint8_t> CutShortPng() {
  std::vector<std::uint8_t> bytes = ReadFile(SourceDir() / "samples" / "logo.png");
  bytes.resize(bytes.size() / 2);
  return bytes;
}

std::string JpegNameFor(const std::string& png) {
  return png.substr(0, png.size() - std::string(".png").size()) + ".jpg";
}

TEST(BatchExample, ConvertsEveryPngAndReportsEveryFilesStatus) {
  const TempDir work;
  const std::vector<BatchInput> inputs = BatchInputs();
  for (const BatchInput& input : inputs) {
    const fs::path path = work / "src" / input.name;
    fs::create_directories(path.parent_path());
    if (input.copied_from.empty())
      WriteFile(path, CutShortPng());
    else
      fs::copy_file(input.copied_from, path);
  }
  // Not PNGs by name: left alone, and no line for them.
  fs::copy_file(SourceDir() / "samples" / "photo.jpg", work / "src" / "photo.jpg");
  WriteFile(work / "src" / "notes.txt", {'h', 'i', '\n'});

  const BatchRun run = RunBatchExample(work.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");

  std::map<std::string, int> expected_statuses;
  std::set<std::string> expected_outputs;
  for (const BatchInput& input : inputs) {
    expected_statuses["src/" + input.name] = input.status;
    if (!input.pinned_as.empty()) expected_outputs.insert(JpegNameFor(input.name));
  }
  EXPECT_EQ(StatusesByName(run.statuses), expected_statuses);

  ASSERT_TRUE(fs::is_directory(work / "dst"));
  EXPECT_EQ(RegularFilesUnder(work / "dst"), expected_outputs);  // no temporaries left either
  for (const BatchInput& input : inputs) {
    if (input.pinned_as.empty()) continue;
    const fs::path output = work / "dst" / JpegNameFor(input.name);
    if (!fs::exists(output)) continue;  // already reported above
    const std::string_view pinned = PinnedPngToJpgSha256(input.pinned_as);
    ASSERT_FALSE(pinned.empty()) << input.pinned_as << " has no pinned output";
    EXPECT_EQ(Sha256Hex(ReadFile(output)), pinned)
        << input.name << ", pinned with libjpeg-turbo " << kPinnedWithLibjpegTurbo;
  }
}

// The README shows the script's pipeline; the two must not drift apart.
TEST(BatchExample, ReadmeShowsTheScriptsPipeline) {
  const std::string pipeline = ScriptPipeline();
  ASSERT_FALSE(pipeline.empty()) << "no find ... | xargs pipeline in " << BatchScript();
  const std::string readme = TextOf(SourceDir() / "README.md");
  if (readme.find("batch_example.sh") == std::string::npos)
    GTEST_SKIP() << "the README does not show the batch example yet";
  EXPECT_NE(readme.find("```sh\n" + pipeline + "\n```"), std::string::npos)
      << "the README's batch block differs from " << BatchScript() << ":\n" << pipeline;
}

}  // namespace
}  // namespace qim::test

/*
 * Turns the command line into one command's exit status. RunMain drops the program name and calls
 * RunProgram, which picks a front end by the first argument; that front end fills in a command
 * object and executes it. The command name stays at index 0 throughout, so front ends start
 * reading at index 1.
 */
#include "front_end/front_end.h"

#include <cxxabi.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "QorImgMan/png_to_jpg.h"
#include "QorImgMan/statuses.h"

namespace qim {
namespace {

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; if it fails, the
// mangled name is used.
std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Line breaks inside a message become blanks, so that a failure stays on one line.
void print_failure(std::string line) {
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::int32_t RunPngToJpgFrontEnd(std::span<const std::string_view> args) {
  TPng_To_Jpg command;
  // Unknown arguments are skipped, and a repeated key overwrites the earlier value.
  for (std::string_view arg : args.subspan(1)) {
    if (HasKey(arg, "O="))
      command.OriginFile = arg.substr(2);
    else if (HasKey(arg, "D="))
      command.DestinationFile = arg.substr(2);
  }
  return command.Execute();
}

std::int32_t RunProgram(std::span<const std::string_view> args) {
  if (args.empty()) return StatusValue(FrontEndStatus::NoArguments);
  if (args[0] == "WATERMARK") return RunWatermarkFrontEnd(args);
  if (args[0] == "PNG_TO_JPG") return RunPngToJpgFrontEnd(args);
  return StatusValue(FrontEndStatus::UnknownCommand);
}

int RunMain(int argc, char** argv) {
  // Under a file-size limit a write past it must fail with EFBIG, which the
  // save step reports and cleans up after, instead of killing the process
  // halfway through the file.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    // With argc 0 there is no program name to skip, and the range is empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return RunProgram(args);
  } catch (const std::exception& e) {
    print_failure(type_name(typeid(e)) + ": " + e.what());
  } catch (...) {
    print_failure("unknown exception: no message");
  }
  return StatusValue(FrontEndStatus::UnexpectedFailure);
}

}  // namespace qim

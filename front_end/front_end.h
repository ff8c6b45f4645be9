#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace qim {

// The arguments after the program name; returns the exit status: a
// FrontEndStatus or the command's own (QorImgMan/statuses.h).
std::int32_t RunProgram(std::span<const std::string_view> args);

// RunProgram with the last-resort handler: an exception that escapes a
// command prints one line naming its kind and message and gives
// FrontEndStatus::UnexpectedFailure.
int RunMain(int argc, char** argv);

// A key is an argument's first two characters, matched byte for byte.
inline bool HasKey(std::string_view arg, std::string_view key) { return arg.starts_with(key); }

std::int32_t RunWatermarkFrontEnd(std::span<const std::string_view> args);
std::int32_t RunPngToJpgFrontEnd(std::span<const std::string_view> args);

}  // namespace qim

#pragma once
#include <string>

namespace qim {

// True for a regular file once symbolic links are followed: a directory, FIFO,
// socket or device is not a file, so reading it can never block or run on.
bool IsExistingFile(const std::string& name);

bool IsExistingDirectory(const std::string& name);

// The name up to and including its last "\", "/" or ":"; empty without one.
std::string DirectoryPart(const std::string& name);

}  // namespace qim

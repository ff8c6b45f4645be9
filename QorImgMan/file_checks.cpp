/*
 * Answers each question about a path with one stat call; a stat that fails for whatever reason
 * counts as "does not exist".
 */
#include "QorImgMan/file_checks.h"

#include <sys/stat.h>

namespace qim {

bool IsExistingFile(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExistingDirectory(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirectoryPart(const std::string& name) {
  const auto last = name.find_last_of("\\/:");
  // For "a/b.png" last is 1, so two characters are kept: "a/".
  return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

}  // namespace qim

#include "raster/codecs/webp_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace qim {
namespace {

constexpr const char* kLibraryNames[] = {"libwebp.so.7", "libwebp.so"};

void* Symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

bool WritableBeyondOwner(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

bool FolderWritableBeyondOwner(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  struct stat st {};
  return ::stat(folder.c_str(), &st) != 0 || WritableBeyondOwner(st.st_mode);
}

// A library loaded by path runs its code in every caller's process, so
// whoever can replace it owns those callers. Only its owner and root may be
// able to: the file (through any links) and the folders holding the name
// and the file it leads to must not be writable by group or others.
bool SafeToLoadByPath(const std::string& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || WritableBeyondOwner(st.st_mode))
    return false;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(candidate, ec);
  if (ec) return false;
  return !FolderWritableBeyondOwner(candidate) && !FolderWritableBeyondOwner(resolved);
}

// Plain names are left to the dynamic loader's own search and its rules.
bool IsPath(const std::string& candidate) { return candidate.find('/') != std::string::npos; }

}  // namespace

void WebpLibrary::Closer::operator()(void* handle) const { ::dlclose(handle); }

std::optional<WebpLibrary> WebpLibrary::Open(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (IsPath(candidate) && !SafeToLoadByPath(candidate)) continue;
    std::unique_ptr<void, Closer> handle(::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) continue;
    // The first library that loads is the one; a copy without these
    // functions is not a libwebp we can use.
    auto get_info = reinterpret_cast<GetInfoFn>(Symbol(handle.get(), "WebPGetInfo"));
    auto decode = reinterpret_cast<DecodeBgraIntoFn>(Symbol(handle.get(), "WebPDecodeBGRAInto"));
    if (get_info == nullptr || decode == nullptr) return std::nullopt;
    return WebpLibrary(std::move(handle), get_info, decode);
  }
  return std::nullopt;
}

bool WebpLibrary::GetInfo(Bytes data, int* width, int* height) const {
  return get_info_(data.data(), data.size(), width, height) != 0;
}

bool WebpLibrary::DecodeBgraInto(Bytes data, std::uint8_t* out, std::size_t out_size,
                                 int stride) const {
  return decode_bgra_into_(data.data(), data.size(), out, out_size, stride) != nullptr;
}

std::vector<std::string> WebpLibraryCandidates() {
  std::vector<std::string> candidates;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path())
    for (const char* name : kLibraryNames) candidates.push_back((exe.parent_path() / name).string());
  for (const char* name : kLibraryNames) candidates.emplace_back(name);
  return candidates;
}

const WebpLibrary* ProcessWebpLibrary() {
  static const std::optional<WebpLibrary> library = WebpLibrary::Open(WebpLibraryCandidates());
  return library ? &*library : nullptr;
}

}  // namespace qim

/*
 * Binds libwebp at run time through dlopen and calls it through two function pointers.
 * ProcessWebpLibrary runs the search once, Open turns the first candidate that loads into an
 * object holding the handle and both pointers, and the two decode calls turn C results into bool.
 * The pointers are valid only while the handle stays open, so it moves into the object with them.
 */
#include "raster/webp_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace qim {
namespace {

constexpr const char* kLibraryNames[] = {"libwebp.so.7", "libwebp.so"};

void* Symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace

void WebpLibrary::Closer::operator()(void* handle) const { ::dlclose(handle); }

std::optional<WebpLibrary> WebpLibrary::Open(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    // RTLD_NOW makes a library with unresolved functions fail here, where the next candidate can
    // still be tried.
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
  // Bare names come last: dlopen looks them up on the system's search path, so a copy beside the
  // executable wins.
  for (const char* name : kLibraryNames) candidates.emplace_back(name);
  return candidates;
}

const WebpLibrary* ProcessWebpLibrary() {
  // A failed search is kept too, so later calls return null without trying again.
  static const std::optional<WebpLibrary> library = WebpLibrary::Open(WebpLibraryCandidates());
  return library ? &*library : nullptr;
}

}  // namespace qim

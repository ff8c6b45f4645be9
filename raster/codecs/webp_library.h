#pragma once
// libwebp, found at run time: the program neither links against it nor
// needs its header, and without it only WebP files fail to load. Only the
// two long-standing functions of its simple API are used; the advanced API
// depends on structure layouts of the header it was built against.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"
#include "raster/limits.h"

namespace qim {

class WebpLibrary {
 public:
  // dlopen()s the candidates in order; the first that loads is the library,
  // and it must export both functions. Empty when no candidate is usable.
  // A candidate given as a path (one holding a '/') is passed over unless it
  // is a regular file that neither it nor the folder holding it (nor, behind
  // a link, the folder holding its target) lets group or others write.
  [[nodiscard]] static std::optional<WebpLibrary> Open(std::span<const std::string> candidates);

  // WebPGetInfo over the whole RIFF file.
  [[nodiscard]] bool GetInfo(Bytes data, int* width, int* height) const;
  // WebPDecodeBGRAInto: straight B, G, R, A rows of `stride` bytes.
  [[nodiscard]] bool DecodeBgraInto(Bytes data, std::uint8_t* out, std::size_t out_size,
                                    int stride) const;

  WebpLibrary(WebpLibrary&&) noexcept = default;
  WebpLibrary& operator=(WebpLibrary&&) noexcept = default;

 private:
  using GetInfoFn = int (*)(const std::uint8_t*, std::size_t, int*, int*);
  using DecodeBgraIntoFn = std::uint8_t* (*)(const std::uint8_t*, std::size_t, std::uint8_t*,
                                              std::size_t, int);
  struct Closer {
    void operator()(void* handle) const;
  };

  WebpLibrary(std::unique_ptr<void, Closer> handle, GetInfoFn get_info,
              DecodeBgraIntoFn decode_bgra_into)
      : handle_(std::move(handle)), get_info_(get_info), decode_bgra_into_(decode_bgra_into) {}

  std::unique_ptr<void, Closer> handle_;
  GetInfoFn get_info_;
  DecodeBgraIntoFn decode_bgra_into_;
};

// The executable's own folder first ("libwebp.so.7", then "libwebp.so"),
// then the same names on the system library path. Open() passes over a copy
// in that folder that anyone but its owner or root could have put or changed.
[[nodiscard]] std::vector<std::string> WebpLibraryCandidates();

// Loaded at the first call and kept for the rest of the process; null when
// no usable library was found.
[[nodiscard]] const WebpLibrary* ProcessWebpLibrary();

// DecodeWebp with a given library (null: the library is absent).
[[nodiscard]] TBitmap DecodeWebpWith(const WebpLibrary* library, Bytes data, const Limits& limits);

}  // namespace qim

// Writes a deterministic photo-like JPEG (see photo_pattern.h) the way a
// camera or a web pipeline would: baseline, 4:2:0 chroma, standard tables.
// Rows are generated and encoded one at a time, so a 150 MP input costs a
// few MiB to make. Usage: make_bench_jpeg WIDTH HEIGHT QUALITY OUT.jpg
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "photo_pattern.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// Only trivially destructible locals live here, because libjpeg's errors
// longjmp out of it.
bool Encode(std::FILE* out, bench::PhotoPattern& pattern, int quality, std::uint8_t* row) {
  jpeg_compress_struct c;
  ErrorJump err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JumpOut;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = static_cast<JDIMENSION>(pattern.width());
  c.image_height = static_cast<JDIMENSION>(pattern.height());
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    pattern.Row(static_cast<int>(c.next_scanline), row);
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT QUALITY OUT.jpg\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), quality = std::atoi(argv[3]);
  if (w <= 0 || h <= 0 || w > 65500 || h > 65500 || quality < 1 || quality > 100) return 2;
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[4], "wb"));
  if (!out) return 1;
  bench::PhotoPattern pattern(w, h, bench::AlphaShape::kOpaque);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  if (!Encode(out.get(), pattern, quality, row.data())) return 1;
  return std::fclose(out.release()) == 0 ? 0 : 1;
}

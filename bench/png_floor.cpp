// The floor for PNG_TO_JPG built on the usual libraries: libpng reads the
// whole image, each pixel is blended over white, libjpeg encodes it at
// quality 100 into memory and the file is written. Nothing is checked or
// made safe beyond what the libraries do, so a careful converter on these
// libraries has little room below it. Usage: png_floor IN.png OUT.jpg
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// libpng's errors longjmp back into ReadHeader and ReadRows, so those keep
// only trivially destructible locals; the pixels live in the caller's Image.
class PngReader {
 public:
  PngReader()
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ReadHeader(std::FILE* in, Image& image) {
    if (!info_ || setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, in);
    png_read_info(png_, info_);
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_gray_to_rgb(png_);
    png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    image.width = png_get_image_width(png_, info_);
    image.height = png_get_image_height(png_, info_);
    return true;
  }

  bool ReadRows(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_image(png_, rows);
    png_read_end(png_, nullptr);
    return true;
  }

 private:
  png_structp png_;
  png_infop info_;
};

bool ReadPng(std::FILE* in, Image& image) {
  PngReader reader;
  if (!reader.ReadHeader(in, image)) return false;
  const std::size_t stride = std::size_t{image.width} * 4;
  image.rgba.resize(stride * image.height);
  std::vector<png_bytep> rows(image.height);
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = image.rgba.data() + stride * y;
  return reader.ReadRows(rows.data());
}

void FlattenOverWhite(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c)
      rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 255 * (255 - a) + 127) / 255);
  }
}

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// Same rule as ReadPng: libjpeg's errors longjmp out of here. The encoded
// bytes stay in libjpeg's malloc'd buffer, which the caller frees.
bool EncodeJpeg(const Image& image, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct c;
  ErrorJump err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JumpOut;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, buffer, size);
  c.image_width = image.width;
  c.image_height = image.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t{image.width} * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.rgba.data()) + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

struct MallocFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Image image;
  {
    File in(std::fopen(argv[1], "rb"));
    if (!in || !ReadPng(in.get(), image)) return 1;
  }
  FlattenOverWhite(image.rgba);
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const bool encoded = EncodeJpeg(image, &raw, &size);
  std::unique_ptr<unsigned char, MallocFree> jpeg(raw);
  if (!encoded) return 1;
  File out(std::fopen(argv[2], "wb"));
  if (!out || std::fwrite(jpeg.get(), 1, size, out.get()) != size) return 1;
  return std::fclose(out.release()) == 0 ? 0 : 1;
}

// Baseline JFIF output through libjpeg: jpeg_set_defaults, then the quality
// scaling of the standard tables, nothing else changed. libjpeg errors
// longjmp back into BridgedEncode, whose locals are all trivially
// destructible; EncodeJpeg then throws.
#include "raster/codecs/jpeg_writer.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "raster/file_io.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::size_t kFirstOutputChunk = 64 * 1024;

struct ErrorBridge {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorBridge*>(cinfo->err)->jump, 1);
}

void StayQuiet(j_common_ptr) {}

// libjpeg's destination manager over a growing vector. Growth can fail only
// by a C++ exception, which must not cross libjpeg's C frames: it is caught
// here and reported as a libjpeg error once the handler has been left.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;

  bool Grow(std::size_t new_size) noexcept {
    try {
      const std::size_t filled = out->size();
      out->resize(new_size);
      pub.next_output_byte = out->data() + filled;
      pub.free_in_buffer = out->size() - filled;
      return true;
    } catch (...) {
      return false;
    }
  }
};

VectorDestination* DestinationOf(j_compress_ptr cinfo) {
  return reinterpret_cast<VectorDestination*>(cinfo->dest);
}

void StartDestination(j_compress_ptr cinfo) {
  VectorDestination* dest = DestinationOf(cinfo);
  dest->out->clear();
  if (!dest->Grow(kFirstOutputChunk)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

// libjpeg calls this only when the whole buffer is full.
boolean GrowDestination(j_compress_ptr cinfo) {
  VectorDestination* dest = DestinationOf(cinfo);
  const std::size_t size = dest->out->size();
  if (size > dest->out->max_size() / 2 || !dest->Grow(size * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  return TRUE;
}

void EndDestination(j_compress_ptr cinfo) {
  VectorDestination* dest = DestinationOf(cinfo);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);  // shrinking cannot throw
}

// Owns the libjpeg object and everything it points at; it must stay in place
// while libjpeg holds those pointers, so it is neither copied nor moved.
class JpegCompressor {
 public:
  explicit JpegCompressor(std::vector<std::uint8_t>& out) {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = JumpOnError;
    error_.pub.output_message = StayQuiet;
    destination_.out = &out;
    destination_.pub.init_destination = StartDestination;
    destination_.pub.empty_output_buffer = GrowDestination;
    destination_.pub.term_destination = EndDestination;
  }
  ~JpegCompressor() { jpeg_destroy_compress(&cinfo_); }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  jpeg_compress_struct& cinfo() { return cinfo_; }
  ErrorBridge& error() { return error_; }
  jpeg_destination_mgr* destination() { return &destination_.pub; }

 private:
  // Zeroed so that destroying an object whose creation failed is harmless.
  jpeg_compress_struct cinfo_{};
  ErrorBridge error_{};
  VectorDestination destination_{};
};

int ClampQuality(int quality) { return quality < 1 ? 1 : quality > 100 ? 100 : quality; }

// The rows go to libjpeg as they are: B, G, R and an unused fourth byte per
// pixel, which it converts exactly as it would three-byte RGB rows.
bool BridgedEncode(JpegCompressor& c, const TBitmap& bitmap, int quality) {
  if (setjmp(c.error().jump)) return false;
  jpeg_compress_struct& cinfo = c.cinfo();
  jpeg_create_compress(&cinfo);
  cinfo.dest = c.destination();
  cinfo.image_width = static_cast<JDIMENSION>(bitmap.Width());
  cinfo.image_height = static_cast<JDIMENSION>(bitmap.Height());
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = FALSE;
  cinfo.smoothing_factor = 0;
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;
  // Checks the sides (0 or above 65500 fails) before any row is touched.
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg only reads the rows; its interface just lacks the const.
    JSAMPROW row = reinterpret_cast<JSAMPROW>(
        const_cast<TPixel*>(bitmap.Row(static_cast<std::int32_t>(cinfo.next_scanline))));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// libjpeg refuses sides of 0 or above 65500 before any row is written; the
// only other way it fails here is an allocation.
FailureKind EncoderFailureKind(int msg_code) {
  if (msg_code == JERR_OUT_OF_MEMORY) return FailureKind::OutOfMemory;
  if (msg_code == JERR_IMAGE_TOO_BIG) return FailureKind::TooLarge;
  return FailureKind::Unsupported;
}

}  // namespace

std::vector<std::uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality) {
  std::vector<std::uint8_t> out;
  JpegCompressor c(out);
  if (!BridgedEncode(c, bitmap, ClampQuality(quality)))
    throw RasterError(EncoderFailureKind(c.cinfo().err->msg_code), "jpeg: encoder error");
  return out;
}

void WriteJpegFile(const TBitmap& bitmap, const std::string& file_name, int quality) {
  const std::vector<std::uint8_t> bytes = EncodeJpeg(bitmap, quality);
  ReplaceFileContents(file_name, bytes);
}

}  // namespace qim

// JPEG/JFIF input through libjpeg (ITU-T T.81, JFIF 1.02, libjpeg.txt).
//
//   FF D8            SOI
//   FF xx len data   marker segments (APPn, DQT, SOFn, DHT, DRI, COM ...)
//   FF DA len data   SOS, then entropy-coded data (FF bytes stuffed as FF 00)
//   ...              further scans of a multi-scan or progressive file
//   FF D9            EOI
//
// libjpeg reads the bytes through the memory source below and reports every
// error through error_exit, which longjmps back into one of the Bridged*
// functions. Those functions hold only trivially destructible locals and turn
// the jump into a return code; only their C++ callers throw.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include "raster/byte_reader.h"
#include "raster/decoders.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// A progressive file may repeat scans without end, and every scan costs a
// pass over the whole coefficient buffer: without a cap, a few kilobytes can
// keep the decoder busy for minutes. Real encoders stay far below this.
constexpr int kMaxScans = 1000;

enum class Outcome { kOk, kLibraryError, kTooManyScans };

struct ErrorBridge {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  Outcome failure;
};

[[noreturn]] void JumpOnError(j_common_ptr cinfo) {
  auto* bridge = reinterpret_cast<ErrorBridge*>(cinfo->err);
  bridge->failure = Outcome::kLibraryError;
  std::longjmp(bridge->jump, 1);
}

// Warnings (a truncated file among them) are counted by libjpeg but neither
// printed nor acted on: the program never writes to its standard streams.
void StayQuiet(j_common_ptr) {}

void StopAfterTooManyScans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
  auto* bridge = reinterpret_cast<ErrorBridge*>(cinfo->err);
  bridge->failure = Outcome::kTooManyScans;
  std::longjmp(bridge->jump, 1);
}

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void StartSource(j_decompress_ptr) {}
void EndSource(j_decompress_ptr) {}

// The whole file is in the buffer from the start, so a request for more means
// the data ended early. Like libjpeg's stdio source, answer with an EOI marker
// and a warning; the entropy decoder then fills the rest of the image.
boolean InsertFakeEoi(j_decompress_ptr cinfo) {
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kFakeEoi;
  cinfo->src->bytes_in_buffer = sizeof kFakeEoi;
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (static_cast<unsigned long>(num_bytes) > src->bytes_in_buffer) {
    // Skipping past the end: the next read meets the fake EOI.
    src->next_input_byte += src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    return;
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= static_cast<std::size_t>(num_bytes);
}

// Owns the libjpeg object and everything it points at; it must stay in place
// while libjpeg holds those pointers, so it is neither copied nor moved.
class JpegDecompressor {
 public:
  explicit JpegDecompressor(Bytes data) {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = JumpOnError;
    error_.pub.output_message = StayQuiet;
    error_.failure = Outcome::kOk;

    source_.next_input_byte = data.data();
    source_.bytes_in_buffer = data.size();
    source_.init_source = StartSource;
    source_.fill_input_buffer = InsertFakeEoi;
    source_.skip_input_data = SkipInput;
    source_.resync_to_restart = jpeg_resync_to_restart;
    source_.term_source = EndSource;

    scan_limit_.progress_monitor = StopAfterTooManyScans;
  }
  ~JpegDecompressor() { jpeg_destroy_decompress(&cinfo_); }
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  ErrorBridge& error() { return error_; }
  jpeg_source_mgr* source() { return &source_; }
  jpeg_progress_mgr* scan_limit() { return &scan_limit_; }

 private:
  // Zeroed so that destroying an object whose creation failed is harmless.
  jpeg_decompress_struct cinfo_{};
  ErrorBridge error_{};
  jpeg_source_mgr source_{};
  jpeg_progress_mgr scan_limit_{};
};

Outcome BridgedReadHeader(JpegDecompressor& d) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_decompress_struct& cinfo = d.cinfo();
  jpeg_create_decompress(&cinfo);
  cinfo.src = d.source();
  cinfo.progress = d.scan_limit();
  jpeg_read_header(&cinfo, TRUE);
  return Outcome::kOk;
}

Outcome BridgedStart(JpegDecompressor& d) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_start_decompress(&d.cinfo());
  return Outcome::kOk;
}

// Turns the C, M, Y, K samples libjpeg wrote into the row into B, G, R, A.
// The samples are used as decoded, so Adobe's inverted CMYK is not undone.
void CmykRowToBgra(TPixel* row, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint8_t* p = reinterpret_cast<std::uint8_t*>(row + x);
    const int c = p[0], m = p[1], y = p[2], k = p[3];
    int grey = c < m ? c : m;
    if (y < grey) grey = y;
    if (grey + k > 255) grey = 255 - k;
    row[x] = TPixel{static_cast<std::uint8_t>(y - grey), static_cast<std::uint8_t>(m - grey),
                    static_cast<std::uint8_t>(c - grey), 255};
  }
}

constexpr int kRowsPerRead = 16;

Outcome BridgedReadRows(JpegDecompressor& d, TBitmap& bitmap, bool cmyk) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_decompress_struct& cinfo = d.cinfo();
  JSAMPROW rows[kRowsPerRead];
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::int32_t first = static_cast<std::int32_t>(cinfo.output_scanline);
    const std::int32_t wanted = bitmap.Height() - first < kRowsPerRead ? bitmap.Height() - first
                                                                       : kRowsPerRead;
    for (std::int32_t i = 0; i < wanted; ++i)
      rows[i] = reinterpret_cast<JSAMPROW>(bitmap.Row(first + i));
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(wanted));
    if (got == 0) return Outcome::kLibraryError;  // only a suspending source stalls
    if (cmyk)
      for (JDIMENSION i = 0; i < got; ++i) CmykRowToBgra(bitmap.Row(first + i), bitmap.Width());
  }
  return Outcome::kOk;
}

void ThrowOn(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return;
    case Outcome::kLibraryError: throw RasterError("jpeg: bad data");
    case Outcome::kTooManyScans: throw RasterError("jpeg: too many scans");
  }
  throw InternalError("jpeg: unknown outcome");
}

void CheckSignature(Bytes data) {
  ByteReader in(data);
  if (data.size() < 4 || in.u8() != 0xFF || in.u8() != 0xD8 || in.u8() != 0xFF || in.u8() < 0xC0)
    throw RasterError("jpeg: bad signature");
}

// Both ways write four bytes per pixel straight into the bitmap's rows.
// Returns whether the rows come out as CMYK and still need converting.
bool ChooseOutputColourSpace(jpeg_decompress_struct& cinfo) {
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_EXT_BGRA;  // alpha filled with 255
      return false;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      return true;
    default:
      throw RasterError("jpeg: unsupported colour space");
  }
}

}  // namespace

TBitmap DecodeJpeg(Bytes data, const Limits& limits) {
  CheckSignature(data);
  JpegDecompressor d(data);
  ThrowOn(BridgedReadHeader(d));
  jpeg_decompress_struct& cinfo = d.cinfo();
  CheckedPixelCount(cinfo.image_width, cinfo.image_height, limits);

  const bool cmyk = ChooseOutputColourSpace(cinfo);
  // Missing detail of an unfinished progressive file stays missing rather
  // than being guessed from neighbouring blocks.
  cinfo.do_block_smoothing = FALSE;
  cinfo.dct_method = JDCT_ISLOW;

  TBitmap bitmap = TBitmap::ForOverwrite(static_cast<std::int32_t>(cinfo.image_width),
                                         static_cast<std::int32_t>(cinfo.image_height));
  ThrowOn(BridgedStart(d));
  if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height ||
      cinfo.output_components != 4)
    throw InternalError("jpeg: output does not match the bitmap");
  ThrowOn(BridgedReadRows(d, bitmap, cmyk));
  return bitmap;
}

}  // namespace qim

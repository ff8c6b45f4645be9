// Baseline JFIF output through libjpeg: jpeg_set_defaults, then the quality
// scaling of the standard tables, nothing else changed. libjpeg errors
// longjmp back into the Bridged* functions, whose locals are all trivially
// destructible; their C++ callers then throw. The bytes leave through a
// fixed piece buffer, handed to the output whenever it fills and at the end.
#include "raster/codecs/jpeg_writer.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "raster/files/file_io.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

constexpr std::size_t kOutputPiece = 256 * 1024;
constexpr std::uint32_t kLargestSide = JPEG_MAX_DIMENSION;

struct ErrorBridge {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorBridge*>(cinfo->err)->jump, 1);
}

void StayQuiet(j_common_ptr) {}

// libjpeg's destination manager over the piece buffer. The output may throw,
// and its exception must not cross libjpeg's C frames: it is kept here and
// reported as a libjpeg error, and thrown again once the handler has been left.
struct PieceDestination {
  jpeg_destination_mgr pub;
  ByteOutput* out;
  std::vector<std::uint8_t> piece;
  std::exception_ptr output_failure;

  void Restart() {
    pub.next_output_byte = piece.data();
    pub.free_in_buffer = piece.size();
  }

  bool Hand(std::size_t bytes) noexcept {
    try {
      out->Write(std::span<const std::uint8_t>(piece.data(), bytes));
    } catch (...) {
      output_failure = std::current_exception();
      return false;
    }
    Restart();
    return true;
  }
};

PieceDestination* DestinationOf(j_compress_ptr cinfo) {
  return reinterpret_cast<PieceDestination*>(cinfo->dest);
}

void StartDestination(j_compress_ptr cinfo) { DestinationOf(cinfo)->Restart(); }

// libjpeg calls this only when the whole piece is full.
boolean HandFullPiece(j_compress_ptr cinfo) {
  PieceDestination* dest = DestinationOf(cinfo);
  if (!dest->Hand(dest->piece.size())) ERREXIT(cinfo, JERR_FILE_WRITE);
  return TRUE;
}

void HandLastPiece(j_compress_ptr cinfo) {
  PieceDestination* dest = DestinationOf(cinfo);
  const std::size_t filled = dest->piece.size() - dest->pub.free_in_buffer;
  if (filled > 0 && !dest->Hand(filled)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

int ClampQuality(int quality) { return quality < 1 ? 1 : quality > 100 ? 100 : quality; }

// The rows go to libjpeg as they are: B, G, R and an unused fourth byte per
// pixel, which it converts exactly as it would three-byte RGB rows.
bool BridgedStart(jpeg_compress_struct& cinfo, ErrorBridge& error, jpeg_destination_mgr* dest,
                  std::int32_t width, std::int32_t height, int quality) {
  if (setjmp(error.jump)) return false;
  jpeg_create_compress(&cinfo);
  cinfo.dest = dest;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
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
  return true;
}

bool BridgedWriteRows(jpeg_compress_struct& cinfo, ErrorBridge& error, const TPixel* rows,
                      std::int32_t count) {
  if (setjmp(error.jump)) return false;
  const std::size_t width = cinfo.image_width;
  for (std::int32_t i = 0; i < count; ++i) {
    // libjpeg only reads the rows; its interface just lacks the const.
    JSAMPROW row = reinterpret_cast<JSAMPROW>(
        const_cast<TPixel*>(rows + static_cast<std::size_t>(i) * width));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  return true;
}

bool BridgedFinish(jpeg_compress_struct& cinfo, ErrorBridge& error) {
  if (setjmp(error.jump)) return false;
  jpeg_finish_compress(&cinfo);
  return true;
}

// libjpeg refuses sides of 0 or above 65500 before any row is written; the
// only other ways it fails here are an allocation and the output.
FailureKind EncoderFailureKind(int msg_code) {
  if (msg_code == JERR_OUT_OF_MEMORY) return FailureKind::OutOfMemory;
  if (msg_code == JERR_IMAGE_TOO_BIG) return FailureKind::TooLarge;
  return FailureKind::Unsupported;
}

// Appends to a vector that was given room for a typical stream of the size.
class VectorOutput final : public ByteOutput {
 public:
  explicit VectorOutput(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

// About what photos take, a little over: the headers, then a byte a pixel
// at the highest qualities and less below. A noisier image outgrows it and
// the vector grows as usual.
std::size_t TypicalStreamSize(const TBitmap& bitmap, int quality) {
  const std::size_t pixels = bitmap.PixelCount();
  const std::size_t eighths_per_pixel = quality >= 95 ? 8 : quality >= 75 ? 3 : 2;
  return 1024 + pixels / 8 * eighths_per_pixel;
}

}  // namespace

// Owns the libjpeg object and everything it points at; it must stay in place
// while libjpeg holds those pointers, so it is neither copied nor moved.
class JpegCompressor {
 public:
  explicit JpegCompressor(ByteOutput& out) {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = JumpOnError;
    error_.pub.output_message = StayQuiet;
    destination_.out = &out;
    destination_.piece.resize(kOutputPiece);
    destination_.pub.init_destination = StartDestination;
    destination_.pub.empty_output_buffer = HandFullPiece;
    destination_.pub.term_destination = HandLastPiece;
  }
  ~JpegCompressor() { jpeg_destroy_compress(&cinfo_); }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  void Start(std::int32_t width, std::int32_t height, int quality) {
    if (!BridgedStart(cinfo_, error_, &destination_.pub, width, height, ClampQuality(quality)))
      Fail();
  }

  void WriteRows(const TPixel* rows, std::int32_t count) {
    ThrowIfFailed();
    if (count < 0 || static_cast<JDIMENSION>(count) > cinfo_.image_height - cinfo_.next_scanline)
      throw InternalError("jpeg: more rows than the image has");
    if (!BridgedWriteRows(cinfo_, error_, rows, count)) Fail();
  }

  void Finish() {
    ThrowIfFailed();
    if (cinfo_.next_scanline != cinfo_.image_height)
      throw InternalError("jpeg: finished before the last row");
    if (!BridgedFinish(cinfo_, error_)) Fail();
  }

 private:
  void ThrowIfFailed() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  // What the output threw, if that is what stopped libjpeg, else the
  // encoder's own error; every later call fails with it too.
  [[noreturn]] void Fail() {
    failure_ = destination_.output_failure
                   ? destination_.output_failure
                   : std::make_exception_ptr(RasterError(
                         EncoderFailureKind(cinfo_.err->msg_code), "jpeg: encoder error"));
    std::rethrow_exception(failure_);
  }

  // Zeroed so that destroying an object whose creation failed is harmless.
  jpeg_compress_struct cinfo_{};
  ErrorBridge error_{};
  PieceDestination destination_{};
  std::exception_ptr failure_;
};

void CheckJpegEncodable(std::int32_t width, std::int32_t height) {
  // In libjpeg's order: an empty image first, then a side that is too long.
  // A negative side reaches libjpeg as a huge unsigned one.
  if (width == 0 || height == 0) throw RasterError(FailureKind::Unsupported, "jpeg: encoder error");
  if (static_cast<std::uint32_t>(width) > kLargestSide ||
      static_cast<std::uint32_t>(height) > kLargestSide)
    throw RasterError(FailureKind::TooLarge, "jpeg: encoder error");
}

JpegRowEncoder::JpegRowEncoder(std::int32_t width, std::int32_t height, int quality,
                               ByteOutput& out)
    : compressor_(std::make_unique<JpegCompressor>(out)) {
  compressor_->Start(width, height, quality);
}

JpegRowEncoder::~JpegRowEncoder() = default;

void JpegRowEncoder::WriteRows(const TPixel* rows, std::int32_t count) {
  compressor_->WriteRows(rows, count);
}

void JpegRowEncoder::Finish() { compressor_->Finish(); }

std::vector<std::uint8_t> EncodeJpeg(const TBitmap& bitmap, int quality) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(TypicalStreamSize(bitmap, quality));
  VectorOutput out(bytes);
  JpegRowEncoder encoder(bitmap.Width(), bitmap.Height(), quality, out);
  encoder.WriteRows(bitmap.Row(0), bitmap.Height());
  encoder.Finish();
  return bytes;
}

void WriteJpegFile(const TBitmap& bitmap, const std::string& file_name, int quality) {
  const std::vector<std::uint8_t> bytes = EncodeJpeg(bitmap, quality);
  ReplaceFileContents(file_name, bytes);
}

}  // namespace qim

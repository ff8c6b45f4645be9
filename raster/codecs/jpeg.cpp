// JPEG/JFIF input through libjpeg (ITU-T T.81, JFIF 1.02, libjpeg.txt).
//
//   FF D8            SOI
//   FF xx len data   marker segments (APPn, DQT, SOFn, DHT, DRI, COM ...)
//   FF DA len data   SOS, then entropy-coded data (FF bytes stuffed as FF 00)
//   ...              further scans of a multi-scan or progressive file
//   FF D9            EOI
//
// libjpeg reads the bytes through the source below, from memory or from a
// file a piece at a time, and reports every error through error_exit, which
// longjmps back into one of the Bridged* functions. Those functions hold only
// trivially destructible locals and turn the jump into a return code; only
// their C++ callers throw.
#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "raster/byte_reader.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/signature.h"
#include "raster/files/file_io.h"
#include "raster/limits.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// A progressive file may repeat scans without end, and each scan is a pass
// over its components' blocks whatever its size: an end-of-band run covers
// 32,767 blocks in two bytes, and a scan with no data at all still visits
// every block. So the work is bounded by the image's own blocks: together the
// scans may visit each block at most kMaxPassesPerBlock times and refine each
// AC coefficient at most kMaxRefinementsPerCoefficient times (a refinement
// reads every coefficient of its band, inside an end-of-band run too, so a
// full band costs about seven first passes). cjpeg and jpegtran write at most
// 100 scans and refine a coefficient at most ten times, once for each bit of
// 8-bit successive approximation; real encoders write 6 to 30 scans, and
// cjpeg -progressive and ImageMagick about 6 passes' worth. Every file those
// tools make therefore loads.
// The check runs as each scan starts, so a refused file has cost at most the
// bound, and the scan count is capped as well.
constexpr int kMaxScans = 1000;
constexpr std::uint64_t kMaxPassesPerBlock = 128;
constexpr std::uint64_t kMaxRefinementsPerCoefficient = 16;
// A small image is budgeted as if it had this many blocks: its work does not
// matter (milliseconds), so the scan count alone holds it.
constexpr std::uint64_t kMinBudgetedBlocks = 512;
constexpr std::uint64_t kAcCoefficients = DCTSIZE2 - 1;
// Beyond a few passes the visits must also be paid for by the entropy-coded
// bytes that have come with the scans so far, so that a large image's scans
// cannot be repeated for free. A real encoder's progression starts with a DC
// scan, which codes every block of its components in one bit at least (no
// Huffman code is shorter), while its AC scans of a flat image cost next to
// nothing: 100 scans over a flat image, the most cjpeg and jpegtran write,
// make 100 passes for one bit a block. Each byte pays for 1,024 visits (128
// passes of each one-bit block), so that file has a third to spare, and a
// file with no data at all still gets kPassesForNothing passes, more than
// the 6 of cjpeg -progressive. A small image gets the visits
// kMinBudgetedBlocks gives it for nothing as well.
constexpr std::uint64_t kPassesForNothing = 8;
constexpr std::uint64_t kBlockVisitsPerDataByte = 1024;
constexpr std::uint64_t kFreeBlockVisits = kMaxPassesPerBlock * kMinBudgetedBlocks;

// The densest files the common encoders write are flat grey ones, as
// measured on 8192 x 8192: cjpeg -optimize codes each 8 x 8 block in two bits
// (256 pixels per entropy-coded byte, 85 with its default tables, 171 for
// 4:2:0 colour), and a progressive file of a DC scan and one AC scan of
// end-of-band runs (cjpeg -scans, jpegtran -scans) in one bit, 512 pixels per
// byte. A declared pixel costs an eighth of that. Arithmetic coding can code
// a flat image in a few bytes whatever its size (cjpeg -arithmetic: 6 bytes
// for 8192 x 8192); few encoders write it and few readers read it, so it pays
// the same price, and such a file is refused beyond the free pixels.
constexpr std::uint64_t kJpegPixelsPerDataByte = 4096;

enum class Outcome {
  kOk,
  kLibraryError,
  kDataEnded,
  kOutOfMemory,
  kTooManyScans,
  kTooMuchScanWork,
  kBrokenProgression,
  kReadFailed
};

struct ErrorBridge {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  Outcome failure;
  bool data_ended;  // the source has answered with its fake EOI
};

[[noreturn]] void JumpWith(j_common_ptr cinfo, Outcome outcome) {
  auto* bridge = reinterpret_cast<ErrorBridge*>(cinfo->err);
  bridge->failure = outcome;
  std::longjmp(bridge->jump, 1);
}

// An error after the data ran out is one the missing bytes would have
// answered: the markers libjpeg still wanted were never there.
[[noreturn]] void JumpOnError(j_common_ptr cinfo) {
  const auto* bridge = reinterpret_cast<const ErrorBridge*>(cinfo->err);
  if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) JumpWith(cinfo, Outcome::kOutOfMemory);
  JumpWith(cinfo, bridge->data_ended ? Outcome::kDataEnded : Outcome::kLibraryError);
}

// Warnings (a truncated file among them) are counted by libjpeg but neither
// printed nor acted on: the program never writes to its standard streams.
void StayQuiet(j_common_ptr) {}

// The counts below stay far inside 64 bits: at most 8,192 MCUs a side, 16
// blocks per component in an MCU, 10 components, 63 coefficients, 1,000 scans.
std::uint64_t McusPerRow(const jpeg_decompress_struct& cinfo) {
  const std::uint64_t mcu_width = std::uint64_t(cinfo.max_h_samp_factor) * DCTSIZE;
  return (cinfo.image_width + mcu_width - 1) / mcu_width;
}

// What an interleaved scan of this component covers: the blocks of the
// image padded out to whole MCUs.
std::uint64_t PaddedBlocks(const jpeg_decompress_struct& cinfo, const jpeg_component_info& c) {
  return McusPerRow(cinfo) * std::uint64_t(c.h_samp_factor) * cinfo.total_iMCU_rows *
         std::uint64_t(c.v_samp_factor);
}

std::uint64_t ImageBlocks(const jpeg_decompress_struct& cinfo) {
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i) blocks += PaddedBlocks(cinfo, cinfo.comp_info[i]);
  return blocks;
}

std::uint64_t BlocksInScan(const jpeg_decompress_struct& cinfo) {
  if (cinfo.comps_in_scan == 1) {
    const jpeg_component_info& c = *cinfo.cur_comp_info[0];
    return std::uint64_t(c.width_in_blocks) * c.height_in_blocks;
  }
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo.comps_in_scan; ++i)
    blocks += PaddedBlocks(cinfo, *cinfo.cur_comp_info[i]);
  return blocks;
}

// A sequential scan refines nothing: libjpeg ignores the progression fields
// of its header (it only warns when they are not 0, 63, 0, 0), so whatever
// they hold must cost nothing here either.
std::uint64_t AcRefinementBand(const jpeg_decompress_struct& cinfo) {
  const bool ac_refinement =
      cinfo.progressive_mode && cinfo.Ss > 0 && cinfo.Ah > 0 && cinfo.Ss <= cinfo.Se;
  return ac_refinement ? std::uint64_t(cinfo.Se - cinfo.Ss + 1) : 0;
}

// A JPEG's bytes where the walk below reads them: in place in memory.
class InPlace {
 public:
  explicit InPlace(Bytes data) : data_(data) {}
  [[nodiscard]] std::uint64_t size() const { return data_.size(); }
  std::uint8_t operator[](std::uint64_t at) { return data_[static_cast<std::size_t>(at)]; }
  // Where the first FF at or after `at` is, or size() where there is none.
  std::uint64_t NextFf(std::uint64_t at) {
    const std::uint8_t* from = data_.data() + at;
    const void* ff = std::memchr(from, 0xFF, static_cast<std::size_t>(size() - at));
    return ff == nullptr ? size() : at + std::uint64_t(static_cast<const std::uint8_t*>(ff) - from);
  }

 private:
  Bytes data_;
};

// Fills `out` from the file at `at`, or says it could not: the file has
// shrunk since it was opened, or the read failed. Nothing is thrown, so
// that a caller inside libjpeg can jump out instead.
bool ReadPiece(const OpenedFile& file, std::uint64_t at, std::span<std::uint8_t> out) noexcept {
  try {
    file.ReadAt(at, out);
    return true;
  } catch (...) {
    return false;
  }
}

[[noreturn]] void ThrowReadFailed() {
  throw RasterError(FailureKind::InputOutput, "jpeg: read failed");
}

// The same bytes from a file, a piece at a time through one buffer. A byte
// outside the piece loads the piece afresh from that byte on.
class ThroughPieces {
 public:
  ThroughPieces(const OpenedFile& file, std::span<std::uint8_t> piece)
      : file_(file), piece_(piece) {}
  [[nodiscard]] std::uint64_t size() const { return file_.size(); }
  std::uint8_t operator[](std::uint64_t at) {
    if (at - start_ >= filled_) Load(at);
    return piece_[static_cast<std::size_t>(at - start_)];
  }
  std::uint64_t NextFf(std::uint64_t at) {
    while (at < size()) {
      if (at - start_ >= filled_) Load(at);
      const std::uint8_t* from = piece_.data() + (at - start_);
      const void* ff = std::memchr(from, 0xFF, static_cast<std::size_t>(start_ + filled_ - at));
      if (ff != nullptr)
        return at + std::uint64_t(static_cast<const std::uint8_t*>(ff) - from);
      at = start_ + filled_;
    }
    return size();
  }

 private:
  void Load(std::uint64_t at) {
    start_ = at;
    filled_ = std::min<std::uint64_t>(piece_.size(), size() - at);
    if (!ReadPiece(file_, at, piece_.first(static_cast<std::size_t>(filled_)))) ThrowReadFailed();
  }

  const OpenedFile& file_;
  std::span<std::uint8_t> piece_;
  std::uint64_t start_ = 0;
  std::uint64_t filled_ = 0;
};

// The bytes that carry the image: those after each scan header, up to the
// next marker other than a restart marker. Markers are walked as libjpeg
// walks them: bytes before a marker are skipped, an FF may be followed by
// fill bytes, and within the data FF 00 is a stuffed FF. An EOI ends the walk.
class EntropyCodedData {
 public:
  // `in` is InPlace or ThroughPieces, which give the walk the same bytes.
  template <typename In>
  explicit EntropyCodedData(In& in);
  std::uint64_t Total() const { return total_; }
  // The bytes of every scan whose header ends at or before `offset` in the
  // file: what a scan that starts there has come with.
  std::uint64_t ComeWithScanAt(std::uint64_t offset) const {
    const auto after = std::upper_bound(
        scans_.begin(), scans_.end(), offset,
        [](std::uint64_t at, const Scan& scan) { return at < scan.header_end; });
    return after == scans_.begin() ? 0 : std::prev(after)->bytes_through;
  }

 private:
  struct Scan {
    std::uint64_t header_end;
    std::uint64_t bytes_through;  // its own and every earlier scan's
  };
  std::vector<Scan> scans_;  // the first ones only: later scans are refused by count
  std::uint64_t total_ = 0;
};

template <typename In>
EntropyCodedData::EntropyCodedData(In& data) {
  const std::uint64_t n = data.size();
  std::uint64_t at = 2;  // after SOI
  while (at < n) {
    while (at < n && data[at] != 0xFF) ++at;
    while (at < n && data[at] == 0xFF) ++at;
    if (at >= n) break;
    const std::uint8_t marker = data[at++];
    if (marker == JPEG_EOI) break;
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
      continue;  // garbage, TEM, SOI, RSTn: no length follows
    if (n - at < 2) break;
    const std::uint64_t length = std::uint64_t{data[at]} << 8 | data[at + 1];
    if (length < 2 || length > n - at) break;
    at += length;
    if (marker != 0xDA) continue;  // SOS
    const std::uint64_t start = at;
    while (at < n) {
      const std::uint64_t marker_start = data.NextFf(at);
      if (marker_start == n) {
        at = n;
        break;
      }
      std::uint64_t next = marker_start + 1;
      while (next < n && data[next] == 0xFF) ++next;
      if (next < n && data[next] != 0x00 && (data[next] < 0xD0 || data[next] > 0xD7)) {
        at = marker_start;
        break;
      }
      at = next < n ? next + 1 : n;
    }
    total_ += at - start;
    if (scans_.size() <= static_cast<std::size_t>(kMaxScans)) scans_.push_back({start, total_});
  }
}

struct ScanBudget {
  jpeg_progress_mgr pub;
  int scans_seen;
  std::uint64_t block_visits;
  std::uint64_t refined_coefficients;
  const EntropyCodedData* data;
  std::uint32_t components_with_dc;  // by component index, a bit each
};

std::uint64_t BudgetedBlocks(const jpeg_decompress_struct& cinfo) {
  const std::uint64_t blocks = ImageBlocks(cinfo);
  return blocks > kMinBudgetedBlocks ? blocks : kMinBudgetedBlocks;
}

// An AC scan adds detail to blocks whose DC value has not been sent: no
// encoder's progression does that (libjpeg only warns), and it would let
// scans that carry nothing but end-of-band runs cost passes over the image.
bool StartsBeforeItsDc(const jpeg_decompress_struct& cinfo, ScanBudget& budget) {
  if (!cinfo.progressive_mode) return false;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const std::uint32_t component = std::uint32_t{1} << cinfo.cur_comp_info[i]->component_index;
    if (cinfo.Ss == 0)
      budget.components_with_dc |= component;
    else if ((budget.components_with_dc & component) == 0)
      return true;
  }
  return false;
}

// libjpeg's source: the whole file in memory from the start, or the file
// read a piece at a time into one buffer, which is reused. libjpeg sees the
// same bytes either way and asks for more only once it has taken every byte
// it was given, so it reads them alike and gives the same verdicts.
struct JpegSource {
  jpeg_source_mgr pub;
  const OpenedFile* file;  // null: every byte is in memory
  std::uint64_t size;
  std::uint64_t end;  // where in the file the bytes libjpeg holds end
  std::span<std::uint8_t> piece;
};

// Where libjpeg reads now: after the header of the scan that starts, or at
// the end once the data has run out.
std::uint64_t ReadingAt(const jpeg_decompress_struct& cinfo) {
  const auto* src = reinterpret_cast<const JpegSource*>(cinfo.src);
  if (reinterpret_cast<const ErrorBridge*>(cinfo.err)->data_ended) return src->size;
  return src->end - src->pub.bytes_in_buffer;
}

// Only the bytes that have come with the scans so far pay for them, so that
// data at the end of a file cannot pay for scans that come before it.
bool CostsTooMuch(const jpeg_decompress_struct& cinfo, const ScanBudget& budget) {
  const std::uint64_t image_blocks = BudgetedBlocks(cinfo);
  const std::uint64_t data_bytes =
      budget.data->ComeWithScanAt(ReadingAt(cinfo));
  const std::uint64_t paid_visits = kPassesForNothing * ImageBlocks(cinfo) +
                                    kBlockVisitsPerDataByte * data_bytes + kFreeBlockVisits;
  return budget.block_visits > kMaxPassesPerBlock * image_blocks ||
         budget.block_visits > paid_visits ||
         budget.refined_coefficients > kMaxRefinementsPerCoefficient * kAcCoefficients * image_blocks;
}

// libjpeg calls this before each row of MCUs it reads, so a new scan is seen
// after its header and before any of its passes.
void StopCostlyScans(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* budget = reinterpret_cast<ScanBudget*>(cinfo->progress);
  if (cinfo->input_scan_number == budget->scans_seen) return;
  budget->scans_seen = cinfo->input_scan_number;
  if (budget->scans_seen > kMaxScans) JumpWith(common, Outcome::kTooManyScans);
  if (StartsBeforeItsDc(*cinfo, *budget)) JumpWith(common, Outcome::kBrokenProgression);
  const std::uint64_t blocks = BlocksInScan(*cinfo);
  budget->block_visits += blocks;
  budget->refined_coefficients += blocks * AcRefinementBand(*cinfo);
  if (CostsTooMuch(*cinfo, *budget)) JumpWith(common, Outcome::kTooMuchScanWork);
}

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void StartSource(j_decompress_ptr) {}
void EndSource(j_decompress_ptr) {}

// A request for more once every byte of the file has been taken means the
// data ended early. Like libjpeg's stdio source, answer with an EOI marker
// and a warning; the entropy decoder then fills the rest of the image.
boolean InsertFakeEoi(j_decompress_ptr cinfo) {
  reinterpret_cast<ErrorBridge*>(cinfo->err)->data_ended = true;
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kFakeEoi;
  cinfo->src->bytes_in_buffer = sizeof kFakeEoi;
  return TRUE;
}

// The next piece of a file read a piece at a time, from where the last one
// ended (or a skip took it); the fake EOI past the end.
boolean FillFromFile(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (src->file == nullptr || src->end >= src->size) return InsertFakeEoi(cinfo);
  const std::span<std::uint8_t> piece = src->piece.first(
      static_cast<std::size_t>(std::min<std::uint64_t>(src->piece.size(), src->size - src->end)));
  if (!ReadPiece(*src->file, src->end, piece))
    JumpWith(reinterpret_cast<j_common_ptr>(cinfo), Outcome::kReadFailed);
  src->pub.next_input_byte = piece.data();
  src->pub.bytes_in_buffer = piece.size();
  src->end += piece.size();
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const auto skip = static_cast<unsigned long>(num_bytes);
  if (skip > src->pub.bytes_in_buffer) {
    // Past the bytes held: the next read starts where the skip ends, and
    // past the end meets the fake EOI.
    const std::uint64_t beyond = skip - src->pub.bytes_in_buffer;
    src->end = beyond < src->size - src->end ? src->end + beyond : src->size;
    src->pub.next_input_byte += src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
    return;
  }
  src->pub.next_input_byte += num_bytes;
  src->pub.bytes_in_buffer -= static_cast<std::size_t>(num_bytes);
}

// Owns the libjpeg object and everything it points at; it must stay in place
// while libjpeg holds those pointers, so it is neither copied nor moved.
class JpegDecompressor {
 public:
  // Reads `data`, or where `file` is given, that file through `piece`.
  // Whichever it reads must outlive the decoding.
  JpegDecompressor(Bytes data, const OpenedFile* file, std::span<std::uint8_t> piece) {
    cinfo_.err = jpeg_std_error(&error_.pub);
    error_.pub.error_exit = JumpOnError;
    error_.pub.output_message = StayQuiet;
    error_.failure = Outcome::kOk;
    error_.data_ended = false;

    jpeg_source_mgr& source = source_.pub;
    source.next_input_byte = file == nullptr ? data.data() : nullptr;
    source.bytes_in_buffer = file == nullptr ? data.size() : 0;
    source.init_source = StartSource;
    source.fill_input_buffer = FillFromFile;
    source.skip_input_data = SkipInput;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = EndSource;
    source_.file = file;
    source_.size = file == nullptr ? data.size() : file->size();
    source_.end = file == nullptr ? data.size() : 0;
    source_.piece = piece;

    scan_budget_.pub.progress_monitor = StopCostlyScans;
  }
  ~JpegDecompressor() { jpeg_destroy_decompress(&cinfo_); }
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct& cinfo() { return cinfo_; }
  ErrorBridge& error() { return error_; }
  jpeg_source_mgr* source() { return &source_.pub; }
  jpeg_progress_mgr* scan_budget() { return &scan_budget_.pub; }
  // `data` must outlive the decoding.
  void PayWith(const EntropyCodedData& data) { scan_budget_.data = &data; }

 private:
  // Zeroed so that destroying an object whose creation failed is harmless.
  jpeg_decompress_struct cinfo_{};
  ErrorBridge error_{};
  JpegSource source_{};
  ScanBudget scan_budget_{};
};

Outcome BridgedReadHeader(JpegDecompressor& d) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_decompress_struct& cinfo = d.cinfo();
  jpeg_create_decompress(&cinfo);
  cinfo.src = d.source();
  cinfo.progress = d.scan_budget();
  jpeg_read_header(&cinfo, TRUE);
  return Outcome::kOk;
}

Outcome BridgedStart(JpegDecompressor& d) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_start_decompress(&d.cinfo());
  return Outcome::kOk;
}

// Turns the C, M, Y, K samples libjpeg wrote into the pixel into B, G, R, A.
// The samples are used as decoded, so Adobe's inverted CMYK is not undone.
TPixel CmykToBgra(const TPixel& samples) {
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&samples);
  const int c = p[0], m = p[1], y = p[2], k = p[3];
  int grey = c < m ? c : m;
  if (y < grey) grey = y;
  if (grey + k > 255) grey = 255 - k;
  return TPixel{static_cast<std::uint8_t>(y - grey), static_cast<std::uint8_t>(m - grey),
                static_cast<std::uint8_t>(c - grey), 255};
}

void CmykRowsToBgra(TPixel* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) pixels[i] = CmykToBgra(pixels[i]);
}

constexpr std::int32_t kRowsPerRead = 16;

// Fills `count` rows of `width` pixels, four samples each, from the next rows
// of the image; the caller keeps `count` within the rows still to come.
Outcome BridgedReadRows(JpegDecompressor& d, TPixel* pixels, std::int32_t width,
                        std::int32_t count) {
  if (setjmp(d.error().jump)) return d.error().failure;
  jpeg_decompress_struct& cinfo = d.cinfo();
  JSAMPROW rows[kRowsPerRead];
  std::int32_t done = 0;
  while (done < count) {
    const std::int32_t wanted = count - done < kRowsPerRead ? count - done : kRowsPerRead;
    for (std::int32_t i = 0; i < wanted; ++i)
      rows[i] = reinterpret_cast<JSAMPROW>(pixels + static_cast<std::size_t>(done + i) *
                                                        static_cast<std::size_t>(width));
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(wanted));
    if (got == 0) return Outcome::kLibraryError;  // only a suspending source stalls
    done += static_cast<std::int32_t>(got);
  }
  return Outcome::kOk;
}

Outcome BridgedSkipRows(JpegDecompressor& d, JDIMENSION rows) {
  if (setjmp(d.error().jump)) return d.error().failure;
  if (jpeg_skip_scanlines(&d.cinfo(), rows) != rows) return Outcome::kLibraryError;
  return Outcome::kOk;
}

void ThrowOn(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk: return;
    case Outcome::kLibraryError: throw RasterError(FailureKind::Corrupt, "jpeg: bad data");
    case Outcome::kDataEnded: throw RasterError(FailureKind::Truncated, "jpeg: bad data");
    case Outcome::kOutOfMemory: throw RasterError(FailureKind::OutOfMemory, "out of memory");
    case Outcome::kTooManyScans: throw RasterError(FailureKind::TooLarge, "jpeg: too many scans");
    case Outcome::kTooMuchScanWork:
      throw RasterError(FailureKind::TooLarge, "jpeg: scans cost too much");
    case Outcome::kBrokenProgression:
      throw RasterError(FailureKind::Corrupt, "jpeg: AC before DC");
    case Outcome::kReadFailed: ThrowReadFailed();
  }
  throw InternalError("jpeg: unknown outcome");
}

void CheckSignature(Bytes data) {
  ByteReader in(data);
  if (data.size() < 4 || in.u8() != 0xFF || in.u8() != 0xD8 || in.u8() != 0xFF || in.u8() < 0xC0)
    throw RasterError(FailureKind::Corrupt, "jpeg: bad signature");
}

// Both ways write four bytes per pixel straight into the rows handed over.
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
      throw RasterError(FailureKind::Unsupported, "jpeg: unsupported colour space");
  }
}

// The header read and checked and the decoding settled; the size is the
// image's, held to `limits` and paid for by the entropy-coded data. Returns
// whether the rows need converting from CMYK.
bool ReadHeader(JpegDecompressor& d, Bytes data, const EntropyCodedData& coded,
                const Limits& limits) {
  CheckSignature(data);
  d.PayWith(coded);
  ThrowOn(BridgedReadHeader(d));
  jpeg_decompress_struct& cinfo = d.cinfo();
  const std::uint64_t pixels = CheckedPixelCount(cinfo.image_width, cinfo.image_height, limits);
  RequirePaidForByData(pixels, coded.Total(), kJpegPixelsPerDataByte);

  const bool cmyk = ChooseOutputColourSpace(cinfo);
  // Missing detail of an unfinished progressive file stays missing rather
  // than being guessed from neighbouring blocks.
  cinfo.do_block_smoothing = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  return cmyk;
}

void StartDecoding(JpegDecompressor& d) {
  ThrowOn(BridgedStart(d));
  const jpeg_decompress_struct& cinfo = d.cinfo();
  if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height ||
      cinfo.output_components != 4)
    throw InternalError("jpeg: output does not match the image");
}

std::int32_t SideOf(JDIMENSION side) { return static_cast<std::int32_t>(side); }

}  // namespace

// Everything the rows need once the header is read, in one place, since
// libjpeg holds pointers into it.
struct JpegUpToRows::State {
  State(Bytes data, const Limits& limits)
      : coded(WalkInPlace(data)),
        decompressor(data, nullptr, {}),
        cmyk(ReadHeader(decompressor, data, coded, limits)) {}
  State(const OpenedFile& from, const Limits& limits, std::size_t piece_bytes)
      : file(&from),
        piece(PieceFor(from, piece_bytes)),
        coded(WalkFile(from, piece)),
        decompressor({}, &from, piece),
        cmyk(ReadHeader(decompressor, StartOf(from, start), coded, limits)) {}

  // A file read a piece at a time must never mix two versions of itself:
  // it must be as it was when opened before the first piece, once the walk
  // has read its last, and once the rows have.
  void CheckUnchanged() const {
    if (file != nullptr && !file->UnchangedSinceOpen()) ThrowFileChanged();
  }

  const OpenedFile* file = nullptr;
  std::vector<std::uint8_t> piece;  // the one buffer a file is read through
  std::array<std::uint8_t, 4> start{};
  const EntropyCodedData coded;
  JpegDecompressor decompressor;
  const bool cmyk;
  bool decoded = false;

 private:
  [[noreturn]] static void ThrowFileChanged() {
    throw RasterError(FailureKind::InputOutput, "jpeg: file changed");
  }
  static EntropyCodedData WalkInPlace(Bytes data) {
    InPlace in(data);
    return EntropyCodedData(in);
  }
  static std::vector<std::uint8_t> PieceFor(const OpenedFile& file, std::size_t piece_bytes) {
    if (piece_bytes == 0) throw InternalError("jpeg: pieces of no bytes");
    return std::vector<std::uint8_t>(
        static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, file.size())));
  }
  static EntropyCodedData WalkFile(const OpenedFile& file, std::span<std::uint8_t> piece) {
    if (!file.UnchangedSinceOpen()) ThrowFileChanged();
    ThroughPieces in(file, piece);
    EntropyCodedData coded(in);
    if (!file.UnchangedSinceOpen()) ThrowFileChanged();
    return coded;
  }
  // The first bytes, as many as the signature check looks at.
  static Bytes StartOf(const OpenedFile& file, std::array<std::uint8_t, 4>& start) {
    const std::span<std::uint8_t> first = std::span(start).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(start.size(), file.size())));
    if (!ReadPiece(file, 0, first)) ThrowReadFailed();
    return first;
  }
};

JpegUpToRows::JpegUpToRows(Bytes data, const Limits& limits)
    : state_(std::make_unique<State>(data, limits)) {}
JpegUpToRows::JpegUpToRows(const OpenedFile& file, const Limits& limits, std::size_t piece_bytes)
    : state_(std::make_unique<State>(file, limits, piece_bytes)) {}
JpegUpToRows::~JpegUpToRows() = default;
JpegUpToRows::JpegUpToRows(JpegUpToRows&&) noexcept = default;
JpegUpToRows& JpegUpToRows::operator=(JpegUpToRows&&) noexcept = default;

ImageSize JpegUpToRows::size() const {
  const jpeg_decompress_struct& cinfo = state_->decompressor.cinfo();
  return {SideOf(cinfo.image_width), SideOf(cinfo.image_height)};
}

// The sink is only ever called between libjpeg calls, never from inside one,
// so whatever it throws leaves through C++ frames alone.
void JpegUpToRows::DecodeRows(RowSink& sink) {
  if (state_->decoded) throw InternalError("jpeg: rows decoded twice");
  state_->decoded = true;
  JpegDecompressor& d = state_->decompressor;
  const jpeg_decompress_struct& cinfo = d.cinfo();
  const auto [width, height] = size();
  // Room for the rows is taken before libjpeg starts, which for a multi-scan
  // file already decodes every scan.
  sink.Start(width, height);
  StartDecoding(d);
  std::int32_t given = 0;
  while (given < height) {
    const RowBatch room = sink.Buffer();
    if (room.rows == 0) return;  // the sink stopped the pass
    const std::int32_t rows = std::min(room.rows, height - given);
    ThrowOn(BridgedReadRows(d, room.pixels, width, rows));
    if (state_->cmyk)
      CmykRowsToBgra(room.pixels, static_cast<std::size_t>(rows) * cinfo.image_width);
    // libjpeg reads nothing more once it has given the last row.
    if (given + rows == height) state_->CheckUnchanged();
    sink.Commit(rows);
    given += rows;
  }
}

void DecodeJpeg(Bytes data, const Limits& limits, RowSink& sink) {
  JpegUpToRows(data, limits).DecodeRows(sink);
}

// Only the last row is decoded in full. The rows above it are skipped: the
// entropy-coded data is still read through, so the fill of a cut file and
// every verdict are the full decode's, and libjpeg still decodes the rows the
// last row's upsampling takes its context from. The row is not cropped to its
// first iMCU column: that saves next to nothing once the rows above are
// skipped, and libjpeg's 4:2:0 upsampling then gives other colours at the
// bottom of some odd heights.
TPixel JpegBottomLeftPixel(Bytes data, const Limits& limits) {
  InPlace in(data);
  const EntropyCodedData coded(in);
  JpegDecompressor d(data, nullptr, {});
  const bool cmyk = ReadHeader(d, data, coded, limits);
  const jpeg_decompress_struct& cinfo = d.cinfo();
  StartDecoding(d);
  std::vector<TPixel> row(cinfo.output_width);
  ThrowOn(BridgedSkipRows(d, cinfo.output_height - 1));
  ThrowOn(BridgedReadRows(d, row.data(), SideOf(cinfo.output_width), 1));
  return cmyk ? CmykToBgra(row[0]) : row[0];
}

int ScoreJpeg(Bytes d) {
  if (!StartsWith(d, {0xFF, 0xD8})) return 0;
  return (d[2] == 0xFF && d[3] >= 0xC0) ? 2 : 1;
}

}  // namespace qim

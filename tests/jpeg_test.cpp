/*
 * Checks the JPEG encoder and decoder mainly by running plain libjpeg over the same pixels or
 * bytes and demanding identical results, and otherwise against numbers worked out by hand. A small
 * marker walker finds the segments of a file; the tests use it to inspect what the encoder wrote
 * and to cut, patch or repeat parts of fixtures. Further inputs are encoded here with libjpeg or
 * put together byte by byte, so that scan count, scan order and data size can be set exactly.
 * Failures are compared by kind and reason, and limits are tested on both sides of the last
 * accepted value. Noise comes from fixed seeds, so a failing case fails again on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "raster/bitmap.h"
#include "raster/codecs/decoders.h"
#include "raster/codecs/jpeg_writer.h"
#include "raster/files/file_io.h"
#include "raster/raster_error.h"
#include "raster/pipeline/row_sink.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"
#include "tests/whole_jobs.h"

namespace qim {
namespace {

using Buffer = std::vector<std::uint8_t>;

// The parameter lists below call this while gtest registers the tests, before a test body runs, so
// a missing fixture shows up there and not inside the test that uses it.
Buffer JpegFixture(const std::string& name) { return test::ReadFile(test::Fixture("jpeg/" + name)); }

// Decoding `data` as a step for FailsWith.
std::function<void()> Decoding(const Buffer& data, const Limits& limits = {}) {
  // Both arguments are captured by copy, because many callers pass a temporary buffer that is gone
  // by the time FailsWith runs the step.
  return [data, limits] { (void)DecodeJpeg(data, limits); };
}

// ---------------------------------------------------------------------------
// Walking the marker structure of a JPEG file, independent of libjpeg.

struct Segment {
  std::uint8_t marker;
  std::size_t offset;  // of the FF byte
  Buffer payload;      // after the length field; empty for SOI, EOI, RSTn
};

// SOI, EOI and the restart markers have no length field, so reading one after them would misread
// the bytes that follow. Segments already steps over restart markers as data, which leaves D8 and
// D9 as the two that reach this test from there.
bool IsStandalone(std::uint8_t m) { return m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7); }

// Every marker of the file in order, stepping over segment payloads and over
// entropy-coded data (stuffed FF 00 and restart markers are data).
std::vector<Segment> Segments(const Buffer& f) {
  // The walk needs a file whose segments are whole: the length bytes and the payload are taken as
  // present once a marker is found. Callers therefore walk the complete file first and cut it
  // afterwards.
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i + 1 < f.size()) {
    // An FF followed by another FF is a fill byte. Moving on by one lets the last FF of such a run
    // pair up with the marker code behind it.
    if (f[i] != 0xFF || f[i + 1] == 0x00 || f[i + 1] == 0xFF || (f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7)) {
      ++i;  // entropy-coded data
      continue;
    }
    const std::uint8_t m = f[i + 1];
    Segment s{m, i, {}};
    if (IsStandalone(m)) {
      i += 2;
    } else {
      // The length is stored high byte first and counts its own two bytes but not the marker. A
      // quantisation table with 65 bytes of payload has length 67: the payload starts at i + 4 and
      // the next marker is at i + 2 + 67.
      const std::size_t len = (std::size_t{f[i + 2]} << 8) | f[i + 3];
      s.payload.assign(f.begin() + static_cast<long>(i) + 4, f.begin() + static_cast<long>(i + 2 + len));
      i += 2 + len;
    }
    out.push_back(std::move(s));
    // Bytes after EOI are not part of the image, so they are left out even if they look like
    // markers.
    if (m == 0xD9) break;
  }
  return out;
}

// Two marker bytes and two length bytes come before the payload. For an SOS segment the result is
// where its entropy-coded data begins. It does not hold for SOI and EOI, which have no length
// field.
std::size_t EndOfSegment(const Segment& s) { return s.offset + 4 + s.payload.size(); }

// Returns the SOS segments in file order, one per scan, so the size of the result is the number of
// scans. The coded data between them is not included; it runs from EndOfSegment to the next
// marker.
std::vector<Segment> ScansOf(const Buffer& f) {
  std::vector<Segment> scans;
  for (Segment& s : Segments(f))
    if (s.marker == 0xDA) scans.push_back(std::move(s));
  return scans;
}

// ---------------------------------------------------------------------------
// Plain libjpeg, used as the reference for what the library itself produces.

[[noreturn]] void AbortOnReferenceError(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  // libjpeg relies on error_exit not returning. The reference is given input that libjpeg must
  // accept, so an error here means the test itself is broken, and stopping at once is clearer than
  // comparing half a result.
  std::abort();
}
// Cut files and files with junk scan fields make libjpeg warn while it decodes them. Those
// warnings are expected and would otherwise fill stderr.
void Silent(j_common_ptr) {}

// Samples are interleaved and rows follow each other without padding, so a row takes width x
// components bytes. There is one component for grey, three for RGB and four for CMYK.
struct Decoded {
  int width = 0, height = 0, components = 0;
  Buffer samples;
};

// Decodes with libjpeg alone into the colour space asked for. Block smoothing is off unless
// requested, because the decoder under test must not smooth either;
// UnfinishedProgressiveFileIsNotSmoothed turns it on to show the difference.
Decoded ReferenceDecode(const Buffer& data, J_COLOR_SPACE out_space, bool block_smoothing = false) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_decompress, which can already report
  // an error through it.
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = AbortOnReferenceError;
  err.output_message = Silent;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // These settings belong between jpeg_read_header, which fills in defaults and would overwrite
  // earlier values, and jpeg_start_decompress, which acts on them.
  cinfo.out_color_space = out_space;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_block_smoothing = block_smoothing ? TRUE : FALSE;
  jpeg_start_decompress(&cinfo);
  Decoded d;
  // The output size and component count are valid once jpeg_start_decompress has run; before that
  // they do not yet reflect the chosen colour space.
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.output_components;
  const std::size_t stride = std::size_t(d.width) * std::size_t(d.components);
  d.samples.resize(stride * std::size_t(d.height));
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out afresh
  // on each turn and the loop needs no counter of its own.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.samples.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// Encodes the bitmap through three-byte RGB rows, the plainest way into libjpeg. Alpha is dropped
// here, so equality with EncodeJpeg also shows that the fourth byte of a pixel has no effect on
// the file.
Buffer ReferenceEncodeRgb(const TBitmap& bitmap, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = AbortOnReferenceError;
  jpeg_create_compress(&cinfo);
  // A null pointer and size 0 make jpeg_mem_dest allocate a buffer and grow it as needed. That
  // buffer belongs to the caller, hence the free at the end.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(bitmap.Width());
  cinfo.image_height = static_cast<JDIMENSION>(bitmap.Height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // jpeg_set_defaults needs the input colour space and installs its own quantisation tables, so it
  // must come after the former and before jpeg_set_quality. TRUE holds the table entries to 255,
  // as a baseline file requires.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  Buffer rgb(std::size_t(bitmap.Width()) * 3);
  for (int y = 0; y < bitmap.Height(); ++y) {
    for (int x = 0; x < bitmap.Width(); ++x) {
      const TPixel p = bitmap.At(x, y);
      const std::size_t at = 3 * static_cast<std::size_t>(x);
      rgb[at] = p.R;
      rgb[at + 1] = p.G;
      rgb[at + 2] = p.B;
    }
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The pointer and size reach their final values in jpeg_finish_compress, because the buffer may
  // have been replaced while it grew. Copying any earlier could read an old buffer or miss the end
  // of the file.
  Buffer out(mem, mem + size);
  std::free(mem);
  return out;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bitmap on every platform.
// Alpha is random too, which lets the encoding tests notice an encoder that takes it into account.
TBitmap NoiseBitmap(int w, int h, unsigned seed) {
  TBitmap b = NewBlankBitmap(w, h);
  std::mt19937 rng(seed);
  for (TPixel& p : b.Pixels()) {
    // One 32-bit draw fills a whole pixel, lowest byte first, in the member order B, G, R, A.
    const auto v = static_cast<std::uint32_t>(rng());
    p = TPixel{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  }
  return b;
}

TBitmap Filled(int w, int h, TPixel p) {
  TBitmap b = NewBlankBitmap(w, h);
  for (TPixel& q : b.Pixels()) q = p;
  return b;
}

// ---------------------------------------------------------------------------
// Output structure, read from the bytes.

// Tables K.1 and K.2 of the JPEG standard, in the zigzag order of DQT.
constexpr int kLuminanceBase[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
// From the fifteenth entry on every value is 99. The last one is the base for chrominance_last in
// the quality cases.
constexpr int kChrominanceBase[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Annex K.3: bit counts for lengths 1..16, then the values.
const Buffer kDcLuminance = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                             0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// These vectors are complete DHT payloads, to be compared as they stand: a byte with the table
// class in its high half and the table id in its low half, sixteen counts, then as many values as
// the counts add up to. Here that is 3 + 9 x 1 = 12 values.
const Buffer kDcChrominance = {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                               0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const Buffer kAcLuminance = {
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const Buffer kAcChrominance = {
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The table id byte, then the 64 entries the quality scaling gives.
Buffer ScaledTable(std::uint8_t id, const int (&base)[64], int quality) {
  // This is libjpeg's scaling from quality to percent, in integer arithmetic. Quality must be from
  // 1 to 100, since 0 would divide by zero; the callers pass the effective quality for that
  // reason. Quality 30 gives 5000 / 30 = 166, and quality 85 gives 200 - 170 = 30.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Buffer t{id};
  for (int b : base) {
    // Adding 50 rounds to the nearest whole number: 16 at scale 166 is 2706 / 100 = 27, and 99 is
    // 16484 / 100 = 164.
    int v = (b * scale + 50) / 100;
    // A quantiser of 0 is not allowed and a baseline table has eight-bit entries. Scale 0 would
    // make every entry 0, so all become 1; scale 5000 turns 16 into 800, which is held to 255.
    t.push_back(static_cast<std::uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v));
  }
  return t;
}

// The requested quality goes to the encoder, and the effective one is what its tables must show.
// They differ for the requests outside 1 to 100: 0 is taken as 1 and 250 as 100.
struct QualityCase {
  int requested, effective;
  int luminance_first, chrominance_last;  // worked out by hand from 16 and 99
};

// gtest finds this through the argument's namespace and uses it in failure messages instead of
// dumping the bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const QualityCase& c, std::ostream* os) { *os << "quality " << c.requested; }

class JpegOutputStructure : public ::testing::TestWithParam<QualityCase> {
 protected:
  // Neither side is a multiple of 16, so the last MCUs in both directions are padded. Both sides
  // fit in one byte, which is why the high bytes of height and width in the expected frame header
  // are 0.
  static constexpr int kWidth = 37, kHeight = 23;
  Buffer Encode() const { return EncodeJpeg(NoiseBitmap(kWidth, kHeight, 7), GetParam().requested); }
};

TEST_P(JpegOutputStructure, HasTheBaselineJfifLayout) {
  const Buffer f = Encode();
  const std::vector<Segment> s = Segments(f);
  const std::uint8_t order[] = {0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9};
  // An assertion that stops the test, because the checks below index segments up to 10.
  ASSERT_EQ(s.size(), std::size(order));
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].marker, order[i]) << "segment " << i;
  EXPECT_EQ(s[10].offset, f.size() - 2);  // EOI ends the file
  // The sum is 2 for SOI, 18 for APP0, 2 x 69 for the quantisation tables, 19 for the frame
  // header, 2 x 33 and 2 x 183 for the DC and AC Huffman tables, and 14 for the scan header: 623.
  // None of these sizes depends on the quality.
  EXPECT_EQ(EndOfSegment(s[9]), 623u);    // everything before the entropy-coded data

  // JFIF 1.01, density unit 0, density 1:1, no thumbnail.
  EXPECT_EQ(s[1].payload, (Buffer{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  // 8 bits, height, width, three components 1 (2x2, table 0), 2 and 3 (1x1, table 1).
  EXPECT_EQ(s[4].payload, (Buffer{8, 0, kHeight, 0, kWidth, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // Each Huffman table has a segment of its own, and the order is part of what is checked:
  // luminance DC and AC, then chrominance DC and AC.
  EXPECT_EQ(s[5].payload, kDcLuminance);
  EXPECT_EQ(s[6].payload, kAcLuminance);
  EXPECT_EQ(s[7].payload, kDcChrominance);
  EXPECT_EQ(s[8].payload, kAcChrominance);
  // Components 1, 2, 3 with DC/AC tables 0/0, 1/1, 1/1; coefficients 0..63; no approximation.
  EXPECT_EQ(s[9].payload, (Buffer{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST_P(JpegOutputStructure, QuantisationTablesAreTheScaledStandardTables) {
  const Buffer f = Encode();
  const std::vector<Segment> s = Segments(f);
  ASSERT_GE(s.size(), 4u);
  const int q = GetParam().effective;
  EXPECT_EQ(s[2].payload, ScaledTable(0, kLuminanceBase, q));
  EXPECT_EQ(s[3].payload, ScaledTable(1, kChrominanceBase, q));
  ASSERT_EQ(s[2].payload.size(), 65u);
  ASSERT_EQ(s[3].payload.size(), 65u);
  // These two values do not come from ScaledTable, so a mistake in that helper cannot hide the
  // same mistake in the encoder. Entry i is at payload[1 + i], behind the table id, which puts the
  // last entry at 64.
  EXPECT_EQ(s[2].payload[1], GetParam().luminance_first);
  EXPECT_EQ(s[3].payload[64], GetParam().chrominance_last);
  for (std::size_t i = 0; i < 64; ++i) {
    // Two qualities have tables that are known without the formula: scale 0 leaves nothing but
    // ones, and scale 100 leaves the base tables as they are.
    if (q == 100) {
      EXPECT_EQ(s[2].payload[1 + i], 1);
      EXPECT_EQ(s[3].payload[1 + i], 1);
    }
    if (q == 50) {
      EXPECT_EQ(s[2].payload[1 + i], kLuminanceBase[i]);
      EXPECT_EQ(s[3].payload[1 + i], kChrominanceBase[i]);
    }
  }
}

// The last two requests lie outside the range and must give the tables of the nearest quality
// inside it. The requested quality also names the test, and gtest needs those names to be unique,
// so a new case needs a request not yet in the list.
INSTANTIATE_TEST_SUITE_P(Qualities, JpegOutputStructure,
                         ::testing::Values(QualityCase{100, 100, 1, 1},  // scale 0
                                           QualityCase{50, 50, 16, 99},  // scale 100
                                           QualityCase{85, 85, 5, 30},   // scale 30
                                           QualityCase{30, 30, 27, 164},  // scale 166
                                           QualityCase{1, 1, 255, 255},  // scale 5000
                                           QualityCase{0, 1, 255, 255},
                                           QualityCase{250, 100, 1, 1}),
                         [](const auto& generated) { return "q" + std::to_string(generated.param.requested); });


// ---------------------------------------------------------------------------
// Encoding.

struct EncodeCase {
  int width, height, quality;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " at quality " << c.quality;
}

class JpegEncodeBytes : public ::testing::TestWithParam<EncodeCase> {};

// Feeding B,G,R,X rows must give exactly what three-byte RGB rows give.
TEST_P(JpegEncodeBytes, EqualPlainRgbEncoding) {
  const EncodeCase c = GetParam();
  // The quality doubles as the seed, so the two cases of 37 x 23 encode different noise.
  const TBitmap bitmap = NoiseBitmap(c.width, c.height, static_cast<unsigned>(c.quality));
  EXPECT_EQ(EncodeJpeg(bitmap, c.quality), ReferenceEncodeRgb(bitmap, c.quality));
}

// With chroma halved in both directions an MCU covers 16 x 16 pixels. 64 x 48 fills 4 x 3 of them
// exactly; the other sizes end inside one, down to a single pixel, three rows, and a height of
// 257, one row past sixteen MCUs.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegEncodeBytes,
                         ::testing::Values(EncodeCase{37, 23, 85}, EncodeCase{37, 23, 100},
                                           EncodeCase{64, 48, 50}, EncodeCase{1, 1, 1},
                                           EncodeCase{301, 3, 75}, EncodeCase{2, 257, 90}),
                         [](const auto& generated) {
                           const EncodeCase& c = generated.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "q" +
                                  std::to_string(c.quality);
                         });

TEST(JpegEncode, LargeOutputIsComplete) {
  // Noise at quality 100 outgrows the output buffer several times over.
  const TBitmap bitmap = NoiseBitmap(400, 300, 3);
  const Buffer out = EncodeJpeg(bitmap, 100);
  // Guards the premise of the test: if the output were small, the comparison below would say
  // nothing about output that outgrows a buffer.
  EXPECT_GT(out.size(), 200u * 1024);
  EXPECT_EQ(out, ReferenceEncodeRgb(bitmap, 100));
}

// Red: Y = 76, Cb = 85, Cr = 255 after the forward conversion; the inverse
// gives R = 76 + 1.402 * 127 = 254.05, G = 76 + 0.344 * 43 - 0.714 * 127 =
// 0.10, B = 76 - 1.772 * 43 < 0, so (254, 0, 0) everywhere at quality 100.
TEST(JpegEncode, WritesTheStoredColourWhateverTheAlpha) {
  // The members are in the order B, G, R, A, so this is red with alpha 0. Were the encoder to
  // weigh colour by alpha, the result would be black; instead the red comes back, with the alpha
  // of 255 that the decoder gives every pixel.
  const TBitmap red = Filled(16, 16, TPixel{0, 0, 255, 0});
  const TBitmap decoded = DecodeJpeg(EncodeJpeg(red, 100), {});
  for (const TPixel& p : decoded.Pixels()) ASSERT_EQ(p, (TPixel{0, 0, 254, 255}));
}

struct BadSizeCase {
  std::string name;
  int width, height;
  FailureKind kind;
};

void PrintTo(const BadSizeCase& c, std::ostream* os) { *os << c.name; }

// Two tests share these cases, one through EncodeJpeg and one through the size check and the row
// encoder. A case added to the list has to hold for both.
class JpegEncodeBadSize : public ::testing::TestWithParam<BadSizeCase> {};

// The reason is the same text for every size, so the kind alone tells a missing side (Unsupported)
// from one beyond the limit (TooLarge).
TEST_P(JpegEncodeBadSize, Fails) {
  const TBitmap bitmap = NewBlankBitmap(GetParam().width, GetParam().height);
  EXPECT_TRUE(test::FailsWith([&] { (void)EncodeJpeg(bitmap, 90); }, GetParam().kind,
                              "jpeg: encoder error"));
}

// libjpeg takes sides from 1 to 65500.
INSTANTIATE_TEST_SUITE_P(
    Sides, JpegEncodeBadSize,
    ::testing::Values(BadSizeCase{"Empty", 0, 0, FailureKind::Unsupported},
                      BadSizeCase{"NoWidth", 0, 8, FailureKind::Unsupported},
                      BadSizeCase{"NoHeight", 8, 0, FailureKind::Unsupported},
                      BadSizeCase{"TooWide", 65501, 1, FailureKind::TooLarge},
                      BadSizeCase{"TooTall", 1, 65501, FailureKind::TooLarge}),
    test::ParamName{});

// Tries each direction at exactly the limit, with the other side at 1 so that the bitmap stays
// small.
TEST(JpegEncode, LargestSideIsAccepted) {
  EXPECT_NO_THROW((void)EncodeJpeg(NewBlankBitmap(65500, 1), 90));
  EXPECT_NO_THROW((void)EncodeJpeg(NewBlankBitmap(1, 65500), 90));
}

// Keeps what the encoder hands over, a piece at a time.
class RecordedOutput final : public ByteOutput {
 public:
  // Copies the bytes, so nothing depends on the span once the call has returned. The size of each
  // piece is kept separately, since the joined bytes no longer show where one ended.
  void Write(std::span<const std::uint8_t> piece) override {
    pieces.push_back(piece.size());
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  Buffer bytes;
  std::vector<std::size_t> pieces;
};

// The refusal must come from the size check itself and from the constructor of the row encoder,
// before a row is handed in. The empty output shows that not even a file header was written.
TEST_P(JpegEncodeBadSize, IsRefusedBeforeEncoding) {
  const BadSizeCase& c = GetParam();
  EXPECT_TRUE(test::FailsWith([&] { CheckJpegEncodable(c.width, c.height); }, c.kind,
                              "jpeg: encoder error"));
  RecordedOutput out;
  EXPECT_TRUE(test::FailsWith([&] { JpegRowEncoder encoder(c.width, c.height, 90, out); }, c.kind,
                              "jpeg: encoder error"));
  EXPECT_TRUE(out.bytes.empty());
}

TEST(JpegEncode, LargestSideIsEncodable) {
  // No bitmap is made here, so both sides can be at the limit at once. Sides are judged one by one
  // and not by their product.
  EXPECT_NO_THROW(CheckJpegEncodable(65500, 65500));
  EXPECT_NO_THROW(CheckJpegEncodable(1, 1));
}

// The number of rows handed over per call is the one thing that varies between cases of the same
// size; the resulting file must not depend on it.
struct RowBatchCase {
  std::string name;
  int width, height, quality;
  std::int32_t rows_per_call;
};

void PrintTo(const RowBatchCase& c, std::ostream* os) { *os << c.name; }

class JpegRowEncoding : public ::testing::TestWithParam<RowBatchCase> {};

TEST_P(JpegRowEncoding, GivesTheBytesOfTheWholeBitmap) {
  const RowBatchCase& c = GetParam();
  const TBitmap bitmap = NoiseBitmap(c.width, c.height, 11);
  RecordedOutput out;
  JpegRowEncoder encoder(c.width, c.height, c.quality, out);
  // The last call gets what is left: 23 rows in sevens are 7, 7, 7 and 2. WriteRows receives a
  // pointer to the first row and a count, so it relies on the rows of a bitmap lying one after
  // another.
  for (std::int32_t y = 0; y < c.height; y += c.rows_per_call)
    encoder.WriteRows(bitmap.Row(y), std::min(c.rows_per_call, c.height - y));
  // The file is complete only after Finish, so the output is not compared before it.
  encoder.Finish();
  EXPECT_EQ(out.bytes, ReferenceEncodeRgb(bitmap, c.quality));
  // The encoder may hand over pieces of any size up to 256 KiB. The bound keeps it from collecting
  // a large file in memory and passing it on in one go.
  for (std::size_t piece : out.pieces) EXPECT_LE(piece, 256u * 1024);
}

// Noise at quality 100 makes about a megabyte from 800 x 600: several pieces.
INSTANTIATE_TEST_SUITE_P(
    Batches, JpegRowEncoding,
    ::testing::Values(RowBatchCase{"OneRow", 37, 23, 85, 1}, RowBatchCase{"SevenRows", 37, 23, 85, 7},
                      RowBatchCase{"SixteenRows", 37, 23, 85, 16},
                      RowBatchCase{"LargeOneRow", 800, 600, 100, 1},
                      RowBatchCase{"LargeSevenRows", 800, 600, 100, 7},
                      RowBatchCase{"LargeSixteenRows", 800, 600, 100, 16},
                      RowBatchCase{"LargeAllRows", 800, 600, 100, 600}),
    test::ParamName{});

// Half of the rows must already have produced output. An encoder that held everything back until
// Finish would still write the right bytes, and the comparison at the end alone would not notice.
TEST(JpegRowEncoder, HandsBytesOverBeforeTheLastRow) {
  const TBitmap bitmap = NoiseBitmap(800, 600, 3);
  RecordedOutput out;
  JpegRowEncoder encoder(800, 600, 100, out);
  encoder.WriteRows(bitmap.Row(0), 300);
  EXPECT_GT(out.bytes.size(), 0u);
  encoder.WriteRows(bitmap.Row(300), 300);
  encoder.Finish();
  EXPECT_EQ(out.bytes, ReferenceEncodeRgb(bitmap, 100));
}

// Fails on its `fail_at`th piece (0 for the first) with `failure`.
class FailingOutput final : public ByteOutput {
 public:
  // The failure is held as an exception_ptr so that one class can throw a RasterError in one test
  // and bad_alloc in another, with its type intact.
  FailingOutput(int fail_at, std::exception_ptr failure) : fail_at_(fail_at), failure_(failure) {}
  void Write(std::span<const std::uint8_t>) override {
    // The counter goes up on every call, so exactly one piece fails and later ones would be
    // accepted. A failure that is reported again must therefore come from the encoder's own memory
    // of it.
    if (writes_++ == fail_at_) std::rethrow_exception(failure_);
  }

 private:
  int fail_at_;
  std::exception_ptr failure_;
  int writes_ = 0;
};

std::exception_ptr ShortWrite() {
  return std::make_exception_ptr(RasterError(FailureKind::InputOutput, "short write"));
}

TEST(JpegRowEncoder, OutputFailureInTheRowsIsThrownAsItWas) {
  const TBitmap bitmap = NoiseBitmap(800, 600, 3);
  // Fails on the second piece, not the first, so the encoder is stopped after some output has gone
  // through. Noise of this size at quality 100 makes several pieces within the rows.
  FailingOutput out(1, ShortWrite());
  JpegRowEncoder encoder(800, 600, 100, out);
  EXPECT_TRUE(test::FailsWith([&] { encoder.WriteRows(bitmap.Row(0), 600); },
                              FailureKind::InputOutput, "short write"));
  // The encoder stays failed rather than going on from a broken state.
  EXPECT_TRUE(test::FailsWith([&] { encoder.WriteRows(bitmap.Row(0), 1); },
                              FailureKind::InputOutput, "short write"));
  EXPECT_TRUE(test::FailsWith([&] { encoder.Finish(); }, FailureKind::InputOutput, "short write"));
}

// A file this small must stay in the encoder's buffer until Finish. WriteRows is called outside
// FailsWith, so an exception from it would fail the test.
TEST(JpegRowEncoder, OutputFailureAtTheEndIsThrownAsItWas) {
  const TBitmap bitmap = NoiseBitmap(37, 23, 3);
  FailingOutput out(0, ShortWrite());
  JpegRowEncoder encoder(37, 23, 90, out);
  encoder.WriteRows(bitmap.Row(0), 23);
  EXPECT_TRUE(test::FailsWith([&] { encoder.Finish(); }, FailureKind::InputOutput, "short write"));
}

// Running out of memory in the output must arrive as bad_alloc and not be turned into a
// RasterError on its way through libjpeg.
TEST(JpegRowEncoder, OutputOutOfMemoryPassesThrough) {
  const TBitmap bitmap = NoiseBitmap(800, 600, 3);
  FailingOutput out(0, std::make_exception_ptr(std::bad_alloc()));
  JpegRowEncoder encoder(800, 600, 100, out);
  EXPECT_THROW(encoder.WriteRows(bitmap.Row(0), 600), std::bad_alloc);
}

// First a bitmap without pixels makes the encoding fail, and the old content must still be there.
// Then the same path is written with success, which shows that the old file does get replaced when
// there is something to replace it with.
TEST(WriteJpegFile, FailedEncodingLeavesTheFileAlone) {
  test::TempDir dir;
  const Buffer old{'o', 'l', 'd'};
  test::WriteFile(dir / "out.jpg", old);
  EXPECT_TRUE(test::FailsWith(
      [&] { WriteJpegFile(NewBlankBitmap(0, 0), (dir / "out.jpg").string(), 90); },
      FailureKind::Unsupported, "jpeg: encoder error"));
  EXPECT_EQ(test::ReadFile(dir / "out.jpg"), old);
  WriteJpegFile(Filled(3, 2, TPixel{1, 2, 3, 255}), (dir / "out.jpg").string(), 90);
  EXPECT_EQ(test::ReadFile(dir / "out.jpg"), EncodeJpeg(Filled(3, 2, TPixel{1, 2, 3, 255}), 90));
}

// ---------------------------------------------------------------------------
// Decoding.

// Pixels as libjpeg itself delivers them (grey as one sample, else RGB).
void ExpectSameAsReference(const TBitmap& got, const Decoded& want) {
  // Three-component samples come as R, G, B and pixels are built as B, G, R, A, hence the reversed
  // indices. The function handles one or three components; four-component files have their own
  // arithmetic in JpegDecodeCmyk.
  std::vector<TPixel> pixels;
  const std::uint8_t* s = want.samples.data();
  for (int i = 0; i < want.width * want.height; ++i, s += want.components)
    pixels.push_back(want.components == 1 ? TPixel{s[0], s[0], s[0], 255}
                                          : TPixel{s[2], s[1], s[0], 255});
  EXPECT_TRUE(test::PixelsMatch(got, test::Pixels(want.width, want.height, std::move(pixels))));
}

// The first scans of the progressive file only: DC and the lowest AC bands.
Buffer ProgressiveCutAfterThreeScans() {
  // Cutting at the offset of the fourth scan, index 3, keeps the first three with all their data
  // and drops the rest, EOI included. If the fixture had fewer than four scans, at() would throw
  // instead of giving a wrong cut.
  const Buffer f = JpegFixture("progressive.jpg");
  const std::vector<Segment> scans = ScansOf(f);
  Buffer cut(f.begin(), f.begin() + static_cast<long>(scans.at(3).offset));
  return cut;
}

// The reference space is the form in which libjpeg is asked for the samples, not the one stored in
// the file: a YCCK file is also read as CMYK.
struct ReferenceCase {
  std::string name;
  Buffer data;
  J_COLOR_SPACE reference_space;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class JpegDecodeMatchesLibjpeg : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(JpegDecodeMatchesLibjpeg, PixelForPixel) {
  const ReferenceCase& c = GetParam();
  ExpectSameAsReference(DecodeJpeg(c.data, {}), ReferenceDecode(c.data, c.reference_space));
}

INSTANTIATE_TEST_SUITE_P(
    Files, JpegDecodeMatchesLibjpeg,
    ::testing::Values(ReferenceCase{"baseline", JpegFixture("baseline.jpg"), JCS_RGB},
                      ReferenceCase{"progressive", JpegFixture("progressive.jpg"), JCS_RGB},
                      ReferenceCase{"restart444", JpegFixture("restart-444.jpg"), JCS_RGB},
                      ReferenceCase{"grey", JpegFixture("grey.jpg"), JCS_GRAYSCALE}),
    [](const auto& generated) { return generated.param.name; });

// Sequential files whose scan header carries junk in its progression fields
// Ss, Se and Ah:Al, which libjpeg ignores for a sequential scan (it only
// warns): cjpeg's files patched, and three found elsewhere.
Buffer WithScanFields(Buffer f, std::uint8_t ss, std::uint8_t se, std::uint8_t ah_al) {
  // Ss, Se and Ah:Al are the last three bytes of a scan header, behind a list whose length depends
  // on the number of components. Counting from the end makes the patch work for grey and colour
  // files alike.
  const std::size_t end = EndOfSegment(ScansOf(f).at(0));
  f[end - 3] = ss;
  f[end - 2] = se;
  f[end - 1] = ah_al;
  return f;
}

Buffer PeerFile(const std::string& name) { return test::ReadFile(test::SharedTestData() / "peer" / name); }

// Used twice: for the comparison with libjpeg and for the runs of the whole program. The patched
// values break the rules of a progressive scan on purpose, with a start above the end (63 and 0)
// or beyond the last coefficient (127).
std::vector<ReferenceCase> JunkScanFieldFiles() {
  return {{"ss63_se0", WithScanFields(JpegFixture("baseline.jpg"), 63, 0, 0xE5), JCS_RGB},
          {"ss127_se17", WithScanFields(JpegFixture("baseline.jpg"), 127, 17, 0x5C), JCS_RGB},
          {"grey_ss63_se0", WithScanFields(JpegFixture("grey.jpg"), 63, 0, 0xE5), JCS_GRAYSCALE},
          {"restart_ss3_se1", WithScanFields(JpegFixture("restart-444.jpg"), 3, 1, 0x10), JCS_RGB},
          {"peer_cjpeg", PeerFile("jpeg-baseline-sos-ss63-se0.jpg"), JCS_RGB},
          {"peer_rgb_ids", PeerFile("jpeg-gofuzz-bdcad0fb-sos.jpg"), JCS_RGB},
          {"peer_ycbcr", PeerFile("jpeg-gofuzz-ff4a5cd0-sos.jpg"), JCS_RGB}};
}

INSTANTIATE_TEST_SUITE_P(JunkScanFields, JpegDecodeMatchesLibjpeg,
                         ::testing::ValuesIn(JunkScanFieldFiles()),
                         [](const auto& generated) { return generated.param.name; });

// The same files through the program, as origin and as mark of WATERMARK and
// as the origin of PNG_TO_JPG: written as the jobs on whole bitmaps write them.
TEST(JpegJunkScanFields, LoadThroughBothCommands) {
  const test::TempDir dir;
  TBitmap mark = NoiseBitmap(7, 5, 1);
  TBitmap page = NoiseBitmap(40, 30, 2);
  std::vector<std::uint8_t> mark_png, page_png;
  for (TBitmap* b : {&mark, &page}) {
    std::vector<std::uint8_t> bgra;
    for (TPixel& p : b->Pixels()) {
      // Writes through the reference into the bitmap as well as into the PNG bytes. The mark is
      // handed to WholeWatermark as a bitmap later, so it must have the same opaque alpha that the
      // program reads from the PNG.
      p.A = 255;
      bgra.insert(bgra.end(), {p.B, p.G, p.R, p.A});
    }
    (b == &mark ? mark_png : page_png) =
        test::MakeRgbaPng(std::uint32_t(b->Width()), std::uint32_t(b->Height()), bgra);
  }
  test::WriteFile(dir / "mark.png", mark_png);
  test::WriteFile(dir / "page.png", page_png);
  const std::string out = (dir / "out.jpg").string();
  for (const ReferenceCase& c : JunkScanFieldFiles()) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = (dir / "junk.jpg").string();
    test::WriteFile(jpeg, c.data);
    // The old output is removed first, so a run that writes nothing cannot pass on the file of the
    // run before. Both output streams must be empty: libjpeg's warnings about the junk fields may
    // not reach the user.
    const auto run = [&](const std::vector<std::string>& args) {
      std::filesystem::remove(out);
      const test::RunResult r = test::RunQorimgman(args);
      EXPECT_EQ(r.out + r.err, "");
      return r.status;
    };

    EXPECT_EQ(run({"PNG_TO_JPG", "O=" + jpeg, "D=" + out}), 0);
    EXPECT_TRUE(test::ReadFile(out) == test::WholeFlatten("junk.jpg", c.data).jpeg);

    EXPECT_EQ(run({"WATERMARK", "O=" + jpeg, "W=" + (dir / "mark.png").string(), "D=" + out}), 0);
    EXPECT_TRUE(test::ReadFile(out) == test::WholeWatermark("junk.jpg", c.data, mark, 0, 100).jpeg);

    // Here the roles are swapped: the JPEG is the mark, laid over a PNG page. The expected file
    // takes the mark from DecodeJpeg, whose result is compared with libjpeg's elsewhere.
    EXPECT_EQ(run({"WATERMARK", "O=" + (dir / "page.png").string(), "W=" + jpeg, "D=" + out}), 0);
    EXPECT_TRUE(test::ReadFile(out) ==
                test::WholeWatermark("page.png", page_png, DecodeJpeg(c.data, {}), 0, 100).jpeg);
  }
}

TEST(JpegDecode, UnfinishedProgressiveFileIsNotSmoothed) {
  const Buffer cut = ProgressiveCutAfterThreeScans();
  const Decoded smoothed = ReferenceDecode(cut, JCS_RGB, /*block_smoothing=*/true);
  // Without this check the test could pass for nothing: if smoothing changed no sample of the cut
  // file, a decoder that smooths would give the same pixels as one that does not.
  ASSERT_NE(smoothed.samples, ReferenceDecode(cut, JCS_RGB).samples)
      << "the fixture does not show smoothing";
  const TBitmap got = DecodeJpeg(cut, {});
  ExpectSameAsReference(got, ReferenceDecode(cut, JCS_RGB));
}

TEST(JpegDecode, SolidRedFromCjpeg) {
  // See WritesTheStoredColourWhateverTheAlpha for the arithmetic; djpeg agrees.
  const TBitmap b = DecodeJpeg(JpegFixture("red.jpg"), {});
  ASSERT_EQ(b.Width(), 16);
  ASSERT_EQ(b.Height(), 16);
  for (const TPixel& p : b.Pixels()) ASSERT_EQ(p, (TPixel{0, 0, 254, 255}));
}

TEST(JpegDecode, GreyGivesEqualChannels) {
  const TBitmap b = DecodeJpeg(JpegFixture("grey.jpg"), {});
  // Counts how often the level changes from one pixel to the next, not how many different levels
  // there are. More than ten changes show that the image is not flat, so equal channels mean
  // something.
  int distinct_levels = 0;
  std::uint8_t last = 0;
  for (const TPixel& p : b.Pixels()) {
    ASSERT_TRUE(p.R == p.G && p.G == p.B && p.A == 255);
    if (p.R != last) ++distinct_levels;
    last = p.R;
  }
  EXPECT_GT(distinct_levels, 10);
}

// A YCCK file written by libjpeg from C, M, Y, K ramps that cross.
Buffer YcckFile() {
  // 24 x 16 keeps the ramps within a byte: 10 x 23 = 230, 16 x 15 = 240 and 6 x (23 + 15) = 228.
  constexpr int kW = 24, kH = 16;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = AbortOnReferenceError;
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = kW;
  cinfo.image_height = kH;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  // For CMYK input jpeg_set_defaults chooses to store CMYK unchanged. The call has to follow it to
  // make the file YCCK.
  jpeg_set_colorspace(&cinfo, JCS_YCCK);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  Buffer row(kW * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const std::size_t at = 4 * static_cast<std::size_t>(x);
      // C rises while M falls, so the smallest of the three colours changes across the row, and K
      // grows along both axes. That gives the decoder test pixels on both sides of its cap.
      row[at] = std::uint8_t(x * 10);
      row[at + 1] = std::uint8_t(255 - x * 10);
      row[at + 2] = std::uint8_t(y * 16);
      row[at + 3] = std::uint8_t((x + y) * 6);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Buffer out(mem, mem + size);
  std::free(mem);
  return out;
}

class JpegDecodeCmyk : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(JpegDecodeCmyk, TakesTheSharedGreyOutOfCmyAndCapsItByK) {
  const Buffer& f = GetParam().data;
  const Decoded cmyk = ReferenceDecode(f, GetParam().reference_space);
  ASSERT_EQ(cmyk.components, 4);
  const TBitmap got = DecodeJpeg(f, {});
  ASSERT_EQ(got.Width(), cmyk.width);
  ASSERT_EQ(got.Height(), cmyk.height);
  int capped = 0, uncapped = 0;
  const std::uint8_t* s = cmyk.samples.data();
  for (const TPixel& p : got.Pixels()) {
    // With samples 200, 150, 100 and K = 120 the shared grey is 100 and 100 + 120 stays within
    // 255, so the pixel is R 100, G 50, B 0. With K = 200 the sum is 300, the grey is cut to 255 -
    // 200 = 55, and the pixel is R 145, G 95, B 45. The grey is at most the smallest sample, so no
    // difference goes below 0.
    const int c = s[0], m = s[1], y = s[2], k = s[3];
    s += 4;
    int grey = std::min({c, m, y});
    if (grey + k > 255) {
      grey = 255 - k;
      ++capped;
    } else {
      ++uncapped;
    }
    ASSERT_EQ(p, (TPixel{std::uint8_t(y - grey), std::uint8_t(m - grey), std::uint8_t(c - grey), 255}));
  }
  // Both branches must have been taken, else a file with K on one side of the cap would leave half
  // of the rule untested.
  EXPECT_GT(capped, 0);
  EXPECT_GT(uncapped, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegDecodeCmyk,
                         ::testing::Values(ReferenceCase{"cmyk", JpegFixture("cmyk.jpg"), JCS_CMYK},
                                           ReferenceCase{"ycck", YcckFile(), JCS_CMYK},
                                           ReferenceCase{"progressive_cmyk",
                                                         test::ReadFile(test::Fixture(
                                                             "jpeg-scans/magick-plane-cmyk.jpg")),
                                                         JCS_CMYK}),
                         [](const auto& generated) { return generated.param.name; });

TEST(JpegDecode, FileEndingInsideTheEntropyCodedDataLoads) {
  const Buffer f = JpegFixture("baseline.jpg");
  const std::vector<Segment> scans = ScansOf(f);
  ASSERT_EQ(scans.size(), 1u);
  const std::size_t data_start = EndOfSegment(scans[0]);
  // Keeps all headers and the first half of what follows the scan header, so decoding can start
  // and then runs out of data.
  const Buffer cut(f.begin(), f.begin() + static_cast<long>(data_start + (f.size() - data_start) / 2));

  const TBitmap full = DecodeJpeg(f, {});
  const TBitmap partial = DecodeJpeg(cut, {});
  ASSERT_EQ(partial.Width(), 33);
  ASSERT_EQ(partial.Height(), 21);
  // The first 16x16 MCU is complete; its last row and column also borrow
  // chroma from the next MCUs.
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 15; ++x) EXPECT_EQ(partial.At(x, y), full.At(x, y)) << x << "," << y;
  // Missing blocks decode as all-zero coefficients: mid grey.
  for (int x = 0; x < 33; ++x) EXPECT_EQ(partial.At(x, 20), (TPixel{128, 128, 128, 255}));
  ExpectSameAsReference(partial, ReferenceDecode(cut, JCS_RGB));
}

TEST(JpegDecode, FileEndingBeforeTheImageDataFails) {
  const Buffer f = JpegFixture("baseline.jpg");
  const std::vector<Segment> segments = Segments(f);
  // The loop adds three cuts for each segment before the scan: right before its marker, inside its
  // length field and in the middle of its payload.
  std::vector<std::size_t> cuts = {4, 5, 6};
  for (const Segment& s : segments) {
    if (s.marker == 0xDA) break;
    cuts.push_back(s.offset);
    cuts.push_back(s.offset + 3);
    cuts.push_back(s.offset + 4 + s.payload.size() / 2);
  }
  cuts.push_back(ScansOf(f).at(0).offset + 2);  // inside the SOS header
  for (std::size_t n : cuts) {
    // The SOI segment contributes cuts at 0 and 3. A file that short fails on its signature, with
    // another kind and reason, which SignatureIsChecked covers.
    if (n < 4) continue;
    const Buffer cut(f.begin(), f.begin() + static_cast<long>(n));
    EXPECT_TRUE(test::FailsWith(Decoding(cut), FailureKind::Truncated, "jpeg: bad data"))
        << "cut at " << n;
  }
}

TEST(JpegDecode, SignatureIsChecked) {
  const Buffer f = JpegFixture("baseline.jpg");
  auto with = [&](std::size_t at, std::uint8_t v) {
    Buffer b = f;
    b[at] = v;
    return b;
  };
  // Too short, or wrong in one byte. A fourth byte of BF is refused here while C0 gets past the
  // signature below, so the lowest accepted value lies exactly between the two.
  for (const Buffer& b : {Buffer{}, Buffer{0xFF, 0xD8}, Buffer{0xFF, 0xD8, 0xFF},
                          with(3, 0x00), with(3, 0xBF), with(2, 0x00), with(0, 0xFE)})
    EXPECT_TRUE(test::FailsWith(Decoding(b), FailureKind::Corrupt, "jpeg: bad signature"));
  // Four bytes are enough for the signature, so the failure is now the missing rest of the file:
  // Truncated and not Corrupt.
  EXPECT_TRUE(test::FailsWith(Decoding(Buffer{0xFF, 0xD8, 0xFF, 0xC0}), FailureKind::Truncated,
                              "jpeg: bad data"));
}

TEST(JpegDecode, DeclaredSizeIsCheckedAgainstTheLimit) {
  const Buffer f = JpegFixture("baseline.jpg");
  // The image has 33 x 21 = 693 pixels. A limit of 692 refuses it and one of 693 takes it, so the
  // limit itself is still allowed.
  EXPECT_TRUE(
      test::FailsWith(Decoding(f, Limits{33 * 21 - 1}), FailureKind::TooLarge, "too large"));
  EXPECT_NO_THROW(Decoding(f, Limits{33 * 21})());
}

// The progressive fixture with its DC refinement scan repeated: libjpeg only
// warns about the pointless refinements, so the scan count alone decides.
Buffer WithRepeatedRefinementScan(int total_scans) {
  const Buffer f = JpegFixture("progressive.jpg");
  const std::vector<Segment> segments = Segments(f);
  const Segment* refinement = nullptr;
  std::size_t refinement_end = 0;
  int scans = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].marker != 0xDA) continue;
    ++scans;
    // A scan header holds the component count n, then n pairs of bytes, then Ss, Se and Ah:Al. Ss
    // and Se both 0 mean DC, and a high half of the last byte other than 0 means that the scan
    // refines an earlier one.
    const Buffer& p = segments[i].payload;
    const std::size_t n = p[0];
    if (p[1 + 2 * n] == 0 && p[2 + 2 * n] == 0 && (p[3 + 2 * n] >> 4) != 0) {
      refinement = &segments[i];
      // The scan ends where the next segment begins, so a copy takes the header together with its
      // coded data. The EOI marker guarantees a next segment even for the last scan.
      refinement_end = segments[i + 1].offset;
    }
  }
  EXPECT_NE(refinement, nullptr);
  EXPECT_EQ(segments.back().marker, 0xD9);
  // The copies must go before EOI, so the file is taken up to that marker, the copies are added,
  // and the marker is written again at the end.
  Buffer out(f.begin(), f.begin() + static_cast<long>(segments.back().offset));
  for (int i = scans; i < total_scans; ++i)
    out.insert(out.end(), f.begin() + static_cast<long>(refinement->offset),
               f.begin() + static_cast<long>(refinement_end));
  out.push_back(0xFF);
  out.push_back(0xD9);
  // Catches a total below the number of scans the fixture already has: the loop would then add
  // nothing and the count would not match.
  EXPECT_EQ(ScansOf(out).size(), std::size_t(total_scans));
  return out;
}

TEST(JpegDecode, MoreThanAThousandScansFail) {
  // The thousandth scan is still allowed and the next one is not. The 20,000 scans below must be
  // refused for the same reason.
  EXPECT_NO_THROW(Decoding(WithRepeatedRefinementScan(1000))());
  EXPECT_TRUE(test::FailsWith(Decoding(WithRepeatedRefinementScan(1001)), FailureKind::TooLarge,
                              "jpeg: too many scans"));
  EXPECT_TRUE(test::FailsWith(Decoding(WithRepeatedRefinementScan(20000)), FailureKind::TooLarge,
                              "jpeg: too many scans"));
}

// ---------------------------------------------------------------------------
// The work of many scans.

struct ScanHeader {
  std::vector<std::uint8_t> components;  // 1 = Y (or grey), 2 = Cb, 3 = Cr
  // ss and se are the first and last coefficient of the band. An ah other than 0 makes the scan a
  // refinement; the low half of that byte is written as 0 in every file built here.
  int ss, se, ah;
  // Zero bytes after the header: with the one-bit codes below each zero bit
  // is a block of DC difference 0, or an end of band.
  std::size_t data_bytes = 0;
};

std::vector<ScanHeader> Repeated(const ScanHeader& scan, int times) {
  return std::vector<ScanHeader>(static_cast<std::size_t>(times), scan);
}

// A DC scan of every component carrying `dc_data_bytes`, then `scan` `times` times.
std::vector<ScanHeader> AfterDc(bool colour, std::size_t dc_data_bytes, const ScanHeader& scan,
                                int times) {
  // The DC scan comes first because an AC scan of a component without one is refused with another
  // failure, before the cost of the scans could be tested. It counts as a pass itself, so `times`
  // = 127 means 128 passes.
  std::vector<ScanHeader> scans{{colour ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{1},
                                 0, 0, 0, dc_data_bytes}};
  const std::vector<ScanHeader> more = Repeated(scan, times);
  scans.insert(scans.end(), more.begin(), more.end());
  return scans;
}

void AppendSegment(Buffer& f, std::uint8_t marker, const Buffer& payload) {
  // The counterpart of the length arithmetic in Segments: the field covers itself and the payload
  // but not the two marker bytes, and is written high byte first.
  const std::size_t length = payload.size() + 2;
  f.insert(f.end(), {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
  f.insert(f.end(), payload.begin(), payload.end());
}

// A progressive file, grey or 4:2:0 colour, whose scans carry little or no
// entropy-coded data: libjpeg warns and still makes a pass over each scan's
// blocks, so every ten bytes buy a pass over the whole image.
Buffer ScansFile(int width, int height, bool colour, const std::vector<ScanHeader>& scans) {
  Buffer f{0xFF, 0xD8};
  // Table id 0 and 64 quantisers of 1. Every component uses this table, so no second one is
  // needed.
  Buffer dqt{0};
  dqt.insert(dqt.end(), 64, 1);
  AppendSegment(f, 0xDB, dqt);
  Buffer sof{8, std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(width >> 8),
             std::uint8_t(width), std::uint8_t(colour ? 3 : 1)};
  // In colour, luma is sampled 2 x 2 and each chroma component 1 x 1, which is 4:2:0 with six
  // blocks to an MCU. Grey is plain 1 x 1.
  sof.insert(sof.end(), {1, std::uint8_t(colour ? 0x22 : 0x11), 0});
  if (colour) sof.insert(sof.end(), {2, 0x11, 0, 3, 0x11, 0});
  AppendSegment(f, 0xC2, sof);
  // One symbol each, category 0 for DC and end of band for AC.
  AppendSegment(f, 0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  AppendSegment(f, 0xC4, {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  for (const ScanHeader& scan : scans) {
    Buffer sos{std::uint8_t(scan.components.size())};
    // The second byte of each pair selects DC table 0 and AC table 0, the two tables written
    // above.
    for (std::uint8_t c : scan.components) sos.insert(sos.end(), {c, 0x00});
    sos.insert(sos.end(), {std::uint8_t(scan.ss), std::uint8_t(scan.se), std::uint8_t(scan.ah << 4)});
    AppendSegment(f, 0xDA, sos);
    // Zero bytes can never be taken for a marker, so the data needs no stuffing and its size in
    // the file is exactly the size asked for.
    f.insert(f.end(), scan.data_bytes, 0x00);
  }
  f.insert(f.end(), {0xFF, 0xD9});
  return f;
}

struct WorkCase {
  std::string name;
  int width, height;
  bool colour;
  std::size_t dc_data_bytes;
  ScanHeader scan;
  int most_scans_that_load;  // after the DC scan; worked out by hand from the image's blocks
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class JpegScanWork : public ::testing::TestWithParam<WorkCase> {};

TEST_P(JpegScanWork, IsBoundedByTheImagesOwnBlocksAndItsData) {
  const WorkCase& c = GetParam();
  // Building the file from the number of scans lets the test try the last number that loads and
  // the one after it, which pins the limit from both sides.
  const auto file = [&](int scans) {
    return ScansFile(c.width, c.height, c.colour, AfterDc(c.colour, c.dc_data_bytes, c.scan, scans));
  };
  EXPECT_NO_THROW(Decoding(file(c.most_scans_that_load))());
  EXPECT_TRUE(test::FailsWith(Decoding(file(c.most_scans_that_load + 1)), FailureKind::TooLarge,
                              "jpeg: scans cost too much"));
}

// Grey 256x256 has 32 x 32 = 1,024 blocks: 128 passes are 131,072 block
// visits, the DC scan one of them, and 16 refinements of all 63 AC
// coefficients are 16 full-band scans. Colour 244x244 at 4:2:0 has 16 x 16
// MCUs of 6 blocks, 1,536 blocks with the padding an interleaved scan
// covers: 196,608 block visits. Y alone is 31 x 31 = 961 blocks, Cb 16 x 16 =
// 256. The 64x64 grey image (64 blocks) is budgeted as 512 blocks: 16 x 63 x
// 512 coefficient refinements, 4,032 a scan. The DC scan's data (one bit a
// block) pays for more than these passes.
//
// Grey 1024x1024 has 16,384 blocks. For nothing it gets 8 passes and 65,536
// visits (4 passes): 12 in all, so 11 after its DC scan; 64 bytes pay for
// 65,536 visits more, 4 passes; its DC scan in full, 2,048 bytes, for 128
// passes more, beyond the 128 passes that bound any file.
INSTANTIATE_TEST_SUITE_P(
    Scans, JpegScanWork,
    ::testing::Values(WorkCase{"GreyAcFirst", 256, 256, false, 128, {{1}, 1, 63, 0}, 127},
                      WorkCase{"GreyDcRefinement", 256, 256, false, 128, {{1}, 0, 0, 1}, 127},
                      WorkCase{"GreyAcRefinementOneCoefficient", 256, 256, false, 128, {{1}, 5, 5, 1}, 127},
                      WorkCase{"GreyAcRefinementFullBand", 256, 256, false, 128, {{1}, 1, 63, 1}, 16},
                      WorkCase{"ColourInterleavedDc", 244, 244, true, 192, {{1, 2, 3}, 0, 0, 0}, 127},
                      WorkCase{"ColourLumaAc", 244, 244, true, 192, {{1}, 1, 63, 0}, 202},
                      WorkCase{"ColourChromaAc", 244, 244, true, 192, {{2}, 1, 63, 0}, 762},
                      WorkCase{"ColourChromaAcRefinement", 244, 244, true, 192, {{2}, 1, 63, 1}, 96},
                      WorkCase{"SmallGreyAcRefinement", 64, 64, false, 8, {{1}, 1, 63, 1}, 128},
                      WorkCase{"LargeGreyWithNoData", 1024, 1024, false, 0, {{1}, 1, 63, 0}, 11},
                      WorkCase{"LargeGreyWithLittleData", 1024, 1024, false, 64, {{1}, 1, 63, 0}, 15},
                      WorkCase{"LargeGreyWithAllItsDcData", 1024, 1024, false, 2048, {{1}, 1, 63, 0}, 127}),
    [](const auto& generated) { return generated.param.name; });

// The same bytes in the last scan instead of the DC scan pay for none of the
// scans before it: 1024x1024 gets 12 passes for nothing, the DC scan's 2,048
// bytes pay for all 128, and the last scan's for itself.
Buffer PaidForLate(std::size_t dc_data, int scans, std::size_t last_data) {
  // The file has scans + 2 passes: the DC scan, then `scans` AC scans without data, then one more
  // AC scan that carries last_data.
  std::vector<ScanHeader> all = AfterDc(false, dc_data, {{1}, 1, 63, 0}, scans);
  all.push_back({{1}, 1, 63, 0, last_data});
  return ScansFile(1024, 1024, false, all);
}

// The second file makes 1 + 11 = 12 passes before its last scan, just what comes for nothing, and
// the last scan brings its own data. The third makes 13 before it: the limit is passed while the
// data that could have paid for it is still ahead. The first has 42 passes, all covered by the
// data of its DC scan.
TEST(JpegScanWork, DataPaysOnlyForTheScansItHasComeWith) {
  const auto file = PaidForLate;
  EXPECT_NO_THROW(Decoding(file(2048, 40, 0))());
  EXPECT_NO_THROW(Decoding(file(0, 11, 2048))());
  EXPECT_TRUE(test::FailsWith(Decoding(file(0, 12, 2048)), FailureKind::TooLarge,
                              "jpeg: scans cost too much"));
}

// Read from its file a piece at a time, a JPEG's scans are paid for by the
// same bytes: where libjpeg reads is counted in the file, not in a piece.
TEST(JpegScanWork, DataReadInPiecesPaysAsInMemory) {
  const test::TempDir dir;
  const std::string path = (dir / "f.jpg").string();
  for (const bool loads : {true, false}) {
    // The file is written before it is opened on each turn, because a file that changes after
    // opening fails with InputOutput and would hide the result looked for.
    test::WriteFile(path, PaidForLate(0, loads ? 11 : 12, 2048));
    const OpenedFile file(path);
    // Pieces of one byte make the reader refill at every byte, so a position counted within the
    // piece would be wrong almost everywhere.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, kJpegPieceBytes}) {
      SCOPED_TRACE(::testing::Message() << (loads ? "11" : "12") << " scans, pieces of " << piece);
      const auto decode = [&] {
        CollectedBitmap collected;
        JpegUpToRows(file, Limits{}, piece).DecodeRows(collected);
      };
      if (loads)
        EXPECT_NO_THROW(decode());
      else
        EXPECT_TRUE(test::FailsWith(decode, FailureKind::TooLarge, "jpeg: scans cost too much"));
    }
  }
}

// The image has 64 blocks, so a thousand passes are just 64,000 block visits and the budget for
// work does not stop them. The count of 1,000 scans decides, DC scan included: 999 AC scans load
// and 1,000 do not.
TEST(JpegScanWork, SmallImageIsHeldToTheScanCount) {
  const ScanHeader ac{{1}, 1, 63, 0};
  EXPECT_NO_THROW(Decoding(ScansFile(64, 64, false, AfterDc(false, 0, ac, 999)))());
  EXPECT_TRUE(test::FailsWith(Decoding(ScansFile(64, 64, false, AfterDc(false, 0, ac, 1000))),
                              FailureKind::TooLarge, "jpeg: too many scans"));
}

struct ProgressionCase {
  std::string name;
  bool colour;
  std::vector<ScanHeader> scans;
  bool loads;
};

void PrintTo(const ProgressionCase& c, std::ostream* os) { *os << c.name; }

class JpegProgression : public ::testing::TestWithParam<ProgressionCase> {};

// An AC scan of a component before any DC scan of it is refused as it
// starts, whatever it would cost.
TEST_P(JpegProgression, AcScanNeedsItsComponentsDcFirst) {
  const ProgressionCase& c = GetParam();
  const Buffer f = ScansFile(256, 256, c.colour, c.scans);
  if (c.loads)
    EXPECT_NO_THROW(Decoding(f)());
  else
    EXPECT_TRUE(test::FailsWith(Decoding(f), FailureKind::Corrupt, "jpeg: AC before DC"));
}

// Data does not help a file whose first scan is AC, as the second case shows. The rule looks at
// the component being scanned: in AcAfterItsOwnDc the third component has no scan whatever, and
// the file still loads.
INSTANTIATE_TEST_SUITE_P(
    Scans, JpegProgression,
    ::testing::Values(
        ProgressionCase{"OneAcScan", false, {{{1}, 1, 63, 0}}, false},
        ProgressionCase{"ManyAcScansWithData", false, Repeated({{1}, 1, 63, 0, 4}, 128), false},
        ProgressionCase{"AcAfterAnotherComponentsDc", true, {{{1}, 0, 0, 0}, {{2}, 1, 63, 0}}, false},
        ProgressionCase{"AcRefinementBeforeDc", false, {{{1}, 1, 63, 1}, {{1}, 0, 0, 0}}, false},
        ProgressionCase{"AcAfterItsOwnDc", true,
                        {{{1}, 0, 0, 0}, {{2}, 0, 0, 0}, {{2}, 1, 63, 0}, {{1}, 1, 5, 0}}, true},
        ProgressionCase{"AcAfterInterleavedDc", true, {{{1, 2, 3}, 0, 0, 0}, {{3}, 1, 63, 0}}, true}),
    [](const auto& generated) { return generated.param.name; });

// A flat grey image through libjpeg's encoder with a script of 100 scans,
// the most cjpeg and jpegtran take: a DC scan, each AC coefficient on its own
// at one bit of approximation, then its refinement, 27 single ones and nine
// bands of four. Every scan visits every block, and only the DC scan costs a
// bit a block.
Buffer FlatGreyOfAHundredScans(int side) {
  std::vector<jpeg_scan_info> script;
  const auto scan = [&](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = 0;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    script.push_back(s);
  };
  // The script adds up to 1 + 63 + 27 + 9 = 100 scans. The first pass over each AC coefficient
  // leaves out its lowest bit (al = 1), and a refinement with ah = 1 and al = 0 supplies it, so
  // every coefficient ends complete.
  scan(0, 0, 0, 0);
  for (int k = 1; k <= 63; ++k) scan(k, k, 0, 1);
  for (int k = 1; k <= 27; ++k) scan(k, k, 1, 0);
  for (int k = 28; k <= 63; k += 4) scan(k, k + 3, 1, 0);
  EXPECT_EQ(script.size(), 100u);

  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = AbortOnReferenceError;
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(side);
  cinfo.image_height = static_cast<JDIMENSION>(side);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // Must follow jpeg_set_defaults, which clears the scan script. libjpeg keeps the pointer and not
  // a copy, so the vector has to live unchanged until jpeg_finish_compress.
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  // One row is reused for the whole image. With every sample alike the AC coefficients are all 0,
  // so the AC scans visit every block and yield next to no data.
  Buffer row(static_cast<std::size_t>(side), 77);
  for (int y = 0; y < side; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Buffer out(mem, mem + size);
  std::free(mem);
  return out;
}

// 1024 x 1024 is 16,384 blocks: 100 passes are 1,638,400 visits, and the
// 2,048 bytes of its DC scan pay for 2,097,152.
TEST(JpegScanWork, TheMostScansAnEncoderWritesOverAFlatImageLoad) {
  // One bit for each of the 16,384 blocks makes the 2,048 bytes. At the rate the large grey cases
  // above show, 64 bytes for 65,536 visits, a byte pays for 1,024.
  const Buffer f = FlatGreyOfAHundredScans(1024);
  ASSERT_EQ(ScansOf(f).size(), 100u);
  ExpectSameAsReference(DecodeJpeg(f, {}), ReferenceDecode(f, JCS_GRAYSCALE));
}

// Progressive and multi-scan files from cjpeg, jpegtran and ImageMagick, at
// every scan script they offer and at the edges of what they accept: one
// scan per coefficient, successive approximation ten bits deep, 97 scans.
class JpegToolScans : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(JpegToolScans, LoadAsLibjpegDecodesThem) {
  const ReferenceCase& c = GetParam();
  ExpectSameAsReference(DecodeJpeg(c.data, {}), ReferenceDecode(c.data, c.reference_space));
}

ReferenceCase ToolFile(const std::string& name, J_COLOR_SPACE space = JCS_RGB) {
  std::string test_name;
  // gtest takes only letters, digits and underscores in the name of a parameterised test, so the
  // dashes of the file name are replaced.
  for (char ch : name) test_name += ch == '-' ? '_' : ch;
  return {test_name, test::ReadFile(test::Fixture("jpeg-scans/" + name + ".jpg")), space};
}

INSTANTIATE_TEST_SUITE_P(
    Files, JpegToolScans,
    ::testing::Values(ToolFile("cjpeg-progressive"), ToolFile("cjpeg-progressive-grey", JCS_GRAYSCALE),
                      ToolFile("cjpeg-progressive-444"), ToolFile("cjpeg-progressive-rgb"),
                      ToolFile("cjpeg-progressive-arithmetic"), ToolFile("cjpeg-progressive-restart"),
                      ToolFile("cjpeg-scans-narrow-bands"),
                      ToolFile("cjpeg-scans-per-band-grey", JCS_GRAYSCALE),
                      ToolFile("cjpeg-scans-deepest-approximation-grey", JCS_GRAYSCALE),
                      ToolFile("cjpeg-scans-refined-bands-grey", JCS_GRAYSCALE),
                      ToolFile("cjpeg-scans-non-interleaved"), ToolFile("cjpeg-scans-sequential"),
                      ToolFile("jpegtran-progressive-restart"), ToolFile("magick-plane"),
                      ToolFile("magick-plane-grey", JCS_GRAYSCALE)),
    [](const auto& generated) { return generated.param.name; });

// ---------------------------------------------------------------------------
// Rows as they are decoded.

// Hands out room for `batch_rows` rows at a time and keeps every row, or
// throws `failure` once `fail_after` rows have come.
class BatchSink final : public RowSink {
 public:
  // fail_after chooses the moment of the failure: 0 throws from Start, a positive number from the
  // Commit that reaches it, and the default of -1 not at all, which is why the failure may then
  // stay null.
  explicit BatchSink(std::int32_t batch_rows, std::int32_t fail_after = -1,
                     std::exception_ptr failure = nullptr)
      : batch_rows_(batch_rows), fail_after_(fail_after), failure_(failure) {}
  void Start(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
    room_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(batch_rows_));
    if (fail_after_ == 0) std::rethrow_exception(failure_);
  }
  // Offers the same storage on every call and no more rows than the image still lacks: 21 rows in
  // batches of 16 are offered as 16 and then 5.
  RowBatch Buffer() override { return {room_.data(), std::min(batch_rows_, height_ - given_)}; }
  // The rows are copied out here because the next batch overwrites the same storage. Just the
  // committed rows are kept, so the decoder may fill less than it was offered.
  void Commit(std::int32_t rows) override {
    pixels.insert(pixels.end(), room_.begin(), room_.begin() + static_cast<long>(rows) * width_);
    given_ += rows;
    if (fail_after_ > 0 && given_ >= fail_after_) std::rethrow_exception(failure_);
  }
  std::vector<TPixel> pixels;

 private:
  std::int32_t batch_rows_, fail_after_;
  std::exception_ptr failure_;
  std::int32_t width_ = 0, height_ = 0, given_ = 0;
  std::vector<TPixel> room_;
};

TEST(JpegDecodeRows, AnyBatchGivesTheSameRows) {
  for (const char* name : {"baseline.jpg", "progressive.jpg", "cmyk.jpg", "grey.jpg"}) {
    const Buffer f = JpegFixture(name);
    const TBitmap whole = DecodeJpeg(f, {});
    for (std::int32_t batch : {1, 3, 16, 21}) {
      BatchSink sink(batch);
      DecodeJpeg(f, {}, sink);
      // With both ends given for both ranges std::equal also compares their lengths, so missing or
      // surplus rows fail as well as wrong ones.
      EXPECT_TRUE(std::equal(sink.pixels.begin(), sink.pixels.end(), whole.Pixels().begin(),
                             whole.Pixels().end()))
          << name << " in batches of " << batch;
    }
  }
}

TEST(JpegDecodeRows, WhatTheSinkThrowsPassesThrough) {
  const Buffer f = JpegFixture("progressive.jpg");
  const auto full = std::make_exception_ptr(RasterError(FailureKind::InputOutput, "disk full"));
  // 0 fails before the first row, 1 at the first row, and 17 well into the image. The sink takes
  // one row at a time, so the failure comes after exactly that many rows.
  for (std::int32_t after : {0, 1, 17}) {
    BatchSink sink(1, after, full);
    EXPECT_TRUE(test::FailsWith([&] { DecodeJpeg(f, {}, sink); }, FailureKind::InputOutput,
                                "disk full"))
        << "after " << after << " rows";
  }
  // Throws from Start, the place where a real sink would run out of memory when it sets up room
  // for the rows.
  BatchSink no_room(16, 0, std::make_exception_ptr(std::bad_alloc()));
  EXPECT_THROW(DecodeJpeg(f, {}, no_room), std::bad_alloc);
}

// ---------------------------------------------------------------------------
// The bottom-left pixel on its own.

// Noise encoded by libjpeg with luma sampled h x v times the chroma.
Buffer NoiseJpeg(int width, int height, int h, int v, bool progressive) {
  // The seed is derived from both sides, so 17 x 1 and 1 x 17 get different noise: 528 and 48.
  const TBitmap noise = NoiseBitmap(width, height, static_cast<unsigned>(width * 31 + height));
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = AbortOnReferenceError;
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  // A libjpeg-turbo extension that reads four bytes per pixel and skips the last. It matches the
  // pixel layout, so rows can be passed on without conversion.
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  // Chroma keeps the factors of 1 x 1 that jpeg_set_defaults gives it, so these two alone set the
  // ratio. They must come after the defaults, which would put luma back to 2 x 2.
  cinfo.comp_info[0].h_samp_factor = h;
  cinfo.comp_info[0].v_samp_factor = v;
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < height; ++y) {
    // JSAMPROW is not const although the compressor only reads its input, so the cast does not
    // lead to a write into the const bitmap.
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<TPixel*>(noise.Row(y)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Buffer out(mem, mem + size);
  std::free(mem);
  return out;
}

struct NamedFile {
  std::string name;
  Buffer data;
};

// Every JPEG file of the fixtures and the shared test data, and noise at
// 4:4:4, 4:2:2, 4:4:0 and 4:2:0, sequential and progressive, at sizes that
// end inside a block row, on one, and at one row or column.
std::vector<NamedFile> BottomLeftFiles() {
  std::vector<NamedFile> files;
  for (const std::filesystem::path& root : {test::Fixture(""), test::SharedTestData()})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg"))
        files.push_back({entry.path().string(), test::ReadFile(entry.path())});
    }
  // Guards against a wrong or empty test folder, which would leave the test running on noise
  // alone.
  EXPECT_GE(files.size(), 24u);
  // Seven sizes, four samplings and two modes make 56 files. 48 x 32 ends on an MCU boundary at
  // every sampling, while 33 x 21 leaves one column and five rows over at 16 x 16.
  const int sizes[][2] = {{1, 1}, {17, 1}, {1, 17}, {33, 21}, {31, 17}, {13, 97}, {48, 32}};
  const int samplings[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
  for (const auto& size : sizes)
    for (const auto& sampling : samplings)
      for (const bool progressive : {false, true})
        files.push_back({std::to_string(size[0]) + "x" + std::to_string(size[1]) + " sampled " +
                             std::to_string(sampling[0]) + "x" + std::to_string(sampling[1]) +
                             (progressive ? " progressive" : ""),
                         NoiseJpeg(size[0], size[1], sampling[0], sampling[1], progressive)});
  return files;
}

// The pixel when the full decode loads the data, else the full decode's
// failure: the same kind and reason.
void ExpectBottomLeftAsDecoded(const Buffer& data, const std::string& what) {
  // The full decode runs first and decides what is expected, so the same helper serves files that
  // load and files that do not, without knowing in advance which is which.
  TBitmap whole;
  try {
    whole = DecodeJpeg(data, {});
  } catch (const RasterError& e) {
    EXPECT_TRUE(test::FailsWith([&] { (void)JpegBottomLeftPixel(data, {}); }, e.kind(), e.reason()))
        << what;
    return;
  }
  // Row 0 is the top of the image, so the bottom-left pixel is column 0 of the last row.
  EXPECT_EQ(JpegBottomLeftPixel(data, {}), whole.At(0, whole.Height() - 1)) << what;
}

TEST(JpegBottomLeftPixel, IsTheFullDecodesPixelForEveryFile) {
  for (const NamedFile& file : BottomLeftFiles()) {
    ExpectBottomLeftAsDecoded(file.data, file.name);
    // Cut short anywhere: before the image data it fails, inside it libjpeg
    // fills in the rest.
    for (std::size_t eighth = 1; eighth < 8; ++eighth) {
      // Seven cuts per file, at one to seven eighths of its size. Where a cut falls depends on the
      // file, so the cases mix cuts inside the headers with cuts inside the scans.
      const std::size_t n = file.data.size() * eighth / 8;
      ExpectBottomLeftAsDecoded(Buffer(file.data.begin(), file.data.begin() + static_cast<long>(n)),
                                file.name + " cut to " + std::to_string(n) + " bytes");
    }
  }
}

// Names the expected failures outright, where the comparison above would also accept both decoders
// failing in the same wrong way. The limit, the signature and the scan count must each hold for
// the single pixel too.
TEST(JpegBottomLeftPixel, FailsAsTheFullDecodeFails) {
  const Buffer f = JpegFixture("baseline.jpg");
  EXPECT_TRUE(test::FailsWith([&] { (void)JpegBottomLeftPixel(f, Limits{33 * 21 - 1}); },
                              FailureKind::TooLarge, "too large"));
  EXPECT_TRUE(test::FailsWith([&] { (void)JpegBottomLeftPixel(Buffer{0xFF, 0xD8, 0xFF}, {}); },
                              FailureKind::Corrupt, "jpeg: bad signature"));
  EXPECT_TRUE(test::FailsWith(
      [&] { (void)JpegBottomLeftPixel(WithRepeatedRefinementScan(1001), {}); },
      FailureKind::TooLarge, "jpeg: too many scans"));
}

}  // namespace
}  // namespace qim

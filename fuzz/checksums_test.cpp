// The fuzz targets' tuning: no checksum of PNG or LazPaint stops a file, so
// a file whose only faults are its checksums decodes to the pixels of the
// intact file, where the default tuning refuses it. The fuzzer relies on
// this to reach the decoding behind every checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "raster/codecs/image_file.h"
#include "tests/test_support.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

void ExpectSamePixels(const std::string& name, const ByteVec& intact, const ByteVec& broken) {
  EXPECT_THROW((void)DecodeImageData(name, broken), RasterError);
  const TBitmap want = DecodeImageData(name, intact);
  const TBitmap got = DecodeImageData(name, broken, fuzz::kFuzzLimits);
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  EXPECT_TRUE(std::equal(got.Pixels().begin(), got.Pixels().end(), want.Pixels().begin()));
}

// Where the chunk of `type` starts: its length field.
std::size_t ChunkAt(const ByteVec& png, const std::string& type) {
  const auto it = std::search(png.begin(), png.end(), type.begin(), type.end());
  return static_cast<std::size_t>(it - png.begin()) - 4;
}

TEST(ChecksumsUnderFuzzing, LazPaintZlibChunkWithBadAdlerDecodes) {
  const ByteVec intact = test::ReadFile(test::Fixture("lazpaint/zstream_zlib_header.lzp"));
  ByteVec broken = intact;
  broken.back() ^= 0xFF;  // the file ends with its one chunk's Adler-32
  ExpectSamePixels("a.lzp", intact, broken);
}

TEST(ChecksumsUnderFuzzing, PngWithBadCrcOrAdlerDecodes) {
  const ByteVec intact =
      test::MakeRgbaPng(2, 2, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 64});
  const std::size_t idat = ChunkAt(intact, "IDAT");
  const std::size_t length = std::size_t{intact[idat + 2]} << 8 | intact[idat + 3];
  ByteVec bad_crc = intact;
  bad_crc[idat + 8 + length] ^= 0xFF;
  // The last data byte belongs to the Adler-32, so the CRC is wrong as well.
  ByteVec bad_adler = intact;
  bad_adler[idat + 8 + length - 1] ^= 0xFF;
  ExpectSamePixels("a.png", intact, bad_crc);
  ExpectSamePixels("a.png", intact, bad_adler);
}

}  // namespace
}  // namespace qim

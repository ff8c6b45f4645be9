// Writes the grey PNGs of bench/odd_shapes.sh, a row at a time so that no
// image is ever held whole. Every sample is 0 and every row has filter 0, so
// the filtered image is all zero bytes.
//
//   make_odd_png deflate WIDTH HEIGHT OUT.png
//     zlib at level 9: 1 x 16,777,216 packs into about 32 KB.
//   make_odd_png tiny-blocks WIDTH HEIGHT BYTES_PER_BLOCK OUT.png
//     one dynamic-Huffman deflate block per BYTES_PER_BLOCK filtered bytes,
//     each with a literal code of two symbols (0 and the end of the block)
//     and an empty distance code, as a careless encoder could write it:
//     about 12 bytes of block header for every few bytes of image.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

class PngFile {
 public:
  explicit PngFile(const char* path) : out_(std::fopen(path, "wb")) {}
  ~PngFile() {
    if (out_ != nullptr) std::fclose(out_);
  }
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  bool ok() const { return out_ != nullptr && !failed_; }

  void Header(std::uint32_t width, std::uint32_t height) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Put(kSignature, sizeof kSignature);
    std::vector<unsigned char> ihdr;
    Be32(ihdr, width);
    Be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
    Chunk("IHDR", ihdr.data(), ihdr.size());
  }

  // Image data, cut into IDAT chunks of kChunkBytes.
  void Data(const unsigned char* bytes, std::size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    while (pending_.size() >= kChunkBytes) {
      Chunk("IDAT", pending_.data(), kChunkBytes);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(kChunkBytes));
    }
  }

  void End() {
    if (!pending_.empty()) Chunk("IDAT", pending_.data(), pending_.size());
    pending_.clear();
    Chunk("IEND", nullptr, 0);
  }

 private:
  static void Be32(std::vector<unsigned char>& v, std::uint32_t x) {
    v.insert(v.end(), {static_cast<unsigned char>(x >> 24), static_cast<unsigned char>(x >> 16),
                       static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)});
  }

  void Chunk(const char* type, const unsigned char* data, std::size_t n) {
    std::vector<unsigned char> head;
    Be32(head, static_cast<std::uint32_t>(n));
    head.insert(head.end(), type, type + 4);
    Put(head.data(), head.size());
    Put(data, n);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (n > 0) crc = crc32(crc, data, static_cast<uInt>(n));
    std::vector<unsigned char> tail;
    Be32(tail, static_cast<std::uint32_t>(crc));
    Put(tail.data(), tail.size());
  }

  void Put(const unsigned char* data, std::size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, out_) != n) failed_ = true;
  }

  std::FILE* out_;
  bool failed_ = false;
  std::vector<unsigned char> pending_;
};

int WriteDeflated(PngFile& png, std::uint32_t width, std::uint32_t height) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return 1;
  const std::vector<unsigned char> row(std::size_t{width} + 1, 0);
  std::vector<unsigned char> out(1 << 16);
  for (std::uint64_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int ret;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ret = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      png.Data(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && ret != Z_STREAM_END));
  }
  deflateEnd(&z);
  return 0;
}

// Deflate's bits, least significant first.
class BitWriter {
 public:
  explicit BitWriter(PngFile& png) : png_(png) {}
  void Bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1u);
  }
  // A Huffman code goes most significant bit first.
  void Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1u);
  }
  void Align() {
    while (used_ != 0) Bit(0);
  }
  void Byte(unsigned char b) { Flush(b); }
  void Done() { png_.Data(buffer_.data(), buffer_.size()), buffer_.clear(); }

 private:
  void Bit(std::uint32_t b) {
    acc_ |= static_cast<unsigned char>(b << used_);
    if (++used_ == 8) {
      Flush(acc_);
      acc_ = 0;
      used_ = 0;
    }
  }
  void Flush(unsigned char b) {
    buffer_.push_back(b);
    if (buffer_.size() >= (1 << 16)) Done();
  }
  PngFile& png_;
  std::vector<unsigned char> buffer_;
  unsigned char acc_ = 0;
  int used_ = 0;
};

// One block of `count` zero literals. Its code length code has three
// symbols: 1 (one bit, code 0), 0 and 18 (two bits, codes 10 and 11).
void TinyBlock(BitWriter& bits, std::uint64_t count, bool final) {
  bits.Bits(final ? 1 : 0, 1);
  bits.Bits(2, 2);   // dynamic Huffman codes
  bits.Bits(0, 5);   // 257 literal/length codes
  bits.Bits(0, 5);   // 1 distance code
  bits.Bits(14, 4);  // 18 code length codes, up to the one for length 1
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 18; ++i) {
    const int symbol = kOrder[i];
    bits.Bits(symbol == 1 ? 1 : (symbol == 0 || symbol == 18) ? 2 : 0, 3);
  }
  // Literal 0 has length 1, literals 1-255 none (138 + 117 zeros), the end
  // of block length 1, the one distance code none.
  bits.Code(0, 1);
  bits.Code(3, 2), bits.Bits(138 - 11, 7);
  bits.Code(3, 2), bits.Bits(117 - 11, 7);
  bits.Code(0, 1);
  bits.Code(2, 2);
  for (std::uint64_t i = 0; i < count; ++i) bits.Code(0, 1);  // literal 0
  bits.Code(1, 1);                                           // end of block
}

int WriteTinyBlocks(PngFile& png, std::uint32_t width, std::uint32_t height,
                    std::uint64_t per_block) {
  const std::uint64_t total = (std::uint64_t{width} + 1) * height;
  const unsigned char zlib_header[2] = {0x78, 0x01};
  png.Data(zlib_header, 2);
  BitWriter bits(png);
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t n = total - done < per_block ? total - done : per_block;
    done += n;
    TinyBlock(bits, n, done == total);
  }
  bits.Align();
  // The Adler-32 of zero bytes: the low half stays 1, the high half counts
  // one for each byte.
  const std::uint32_t adler = static_cast<std::uint32_t>((total % 65521) << 16 | 1);
  for (int shift = 24; shift >= 0; shift -= 8) bits.Byte(static_cast<unsigned char>(adler >> shift));
  bits.Done();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int want = mode == "deflate" ? 5 : mode == "tiny-blocks" ? 6 : 0;
  if (want == 0 || argc != want) {
    std::fprintf(stderr,
                 "usage: %s deflate WIDTH HEIGHT OUT.png\n"
                 "       %s tiny-blocks WIDTH HEIGHT BYTES_PER_BLOCK OUT.png\n",
                 argv[0], argv[0]);
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (width == 0 || height == 0) return 2;
  PngFile png(argv[want - 1]);
  if (!png.ok()) return 1;
  png.Header(width, height);
  int status;
  if (mode == "deflate") {
    status = WriteDeflated(png, width, height);
  } else {
    const std::uint64_t per_block = std::strtoull(argv[4], nullptr, 10);
    if (per_block == 0) return 2;
    status = WriteTinyBlocks(png, width, height, per_block);
  }
  png.End();
  return status == 0 && png.ok() ? 0 : 1;
}

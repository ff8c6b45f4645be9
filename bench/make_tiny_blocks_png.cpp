// Writes a grey 1023 x 8192 PNG whose image data is a million tiny deflate
// blocks: every 8 bytes of the filtered image are a dynamic block of their
// own, with a literal/length code of three symbols (the block's two byte
// values and the end of block) and no distance code at all, as zlib takes
// for a block of literals only. About 16 MB for 8 MB of pixels, where
// zlib's own deflate of the same image ("plain") makes 70 KB; "noisy" is
// that image with a bit of noise in every fourth pixel, through zlib.
//
//   make_tiny_blocks_png OUT.png [tiny|plain|noisy] [IDAT_BYTES]
//
// IDAT_BYTES (default 65536) is the size of each IDAT chunk; 1 makes a file
// of one-byte chunks.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 1023;
constexpr std::uint32_t kHeight = 8192;

// Filter byte 0 and runs of 64 pixels of one grey each, so that every 8
// bytes of the filtered image hold at most two values.
std::vector<std::uint8_t> FilteredImage(bool noisy) {
  std::uint32_t seed = 1;
  std::vector<std::uint8_t> rows;
  rows.reserve(std::size_t{kHeight} * (kWidth + 1));
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245u + 12345u;
      const std::uint32_t noise = noisy && x % 4 == 0 ? seed >> 31 : 0;
      rows.push_back(static_cast<std::uint8_t>((y * 7 + (x / 64) * 29 + 1) ^ noise));
    }
  }
  return rows;
}

class Bits {
 public:
  void Put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  void Bit(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;
};

// The code length code: 0, 1 and 18 of two bits (00, 01, 10), 2 and 17 of
// three (110, 111), in the order deflate sends their lengths.
constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
int CodeLengthLength(int symbol) {
  switch (symbol) {
    case 0: case 1: case 18: return 2;
    case 2: case 17: return 3;
    default: return 0;
  }
}
void CodeLength(Bits& out, int symbol) {
  switch (symbol) {
    case 0: out.Code(0, 2); break;
    case 1: out.Code(1, 2); break;
    case 18: out.Code(2, 2); break;
    case 2: out.Code(6, 3); break;
    case 17: out.Code(7, 3); break;
    default: std::abort();
  }
}

void Zeros(Bits& out, int n) {
  while (n >= 11) {
    const int run = n < 138 ? n : 138;
    CodeLength(out, 18);
    out.Put(static_cast<std::uint32_t>(run - 11), 7);
    n -= run;
  }
  if (n >= 3) {
    CodeLength(out, 17);
    out.Put(static_cast<std::uint32_t>(n - 3), 3);
    n = 0;
  }
  while (n-- > 0) CodeLength(out, 0);
}

// One block of `data`, whose bytes are `a` or `b` (a < b or not): a gets a
// one-bit code, b and the end of block two bits each.
void TinyBlock(Bits& out, const std::uint8_t* data, std::size_t n, bool last) {
  const std::uint8_t a = data[0];
  std::uint8_t b = static_cast<std::uint8_t>(a ^ 1);
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] != a) b = data[i];
  out.Put(last ? 1 : 0, 1);
  out.Put(2, 2);
  out.Put(1, 5);   // 258 literal/length codes
  out.Put(0, 5);   // 1 distance code
  out.Put(14, 4);  // 18 code length code lengths
  for (int i = 0; i < 18; ++i) out.Put(static_cast<std::uint32_t>(CodeLengthLength(kOrder[i])), 3);
  // Lengths 0..257: a 1, b 2, 256 2, 257 0; then the one distance length 0.
  std::uint8_t lengths[259] = {};
  lengths[a] = 1;
  lengths[b] = 2;
  lengths[256] = 2;
  for (int at = 0; at < 259;) {
    if (lengths[at] != 0) {
      CodeLength(out, lengths[at++]);
      continue;
    }
    int run = 0;
    while (at + run < 259 && lengths[at + run] == 0) ++run;
    Zeros(out, run);
    at += run;
  }
  // Canonical: a is 0; of the two-bit codes b, the lower symbol, is 10.
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == a) out.Code(0, 1);
    else out.Code(2, 2);
  }
  out.Code(3, 2);
}

void Chunk(std::vector<std::uint8_t>& png, const char* type, const std::uint8_t* data, std::size_t n) {
  const auto u32 = [&png](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(v >> s));
  };
  u32(static_cast<std::uint32_t>(n));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data, data + n);
  u32(static_cast<std::uint32_t>(::crc32(0, png.data() + start, static_cast<uInt>(n + 4))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s OUT.png [tiny|plain|noisy] [IDAT_BYTES]\n", argv[0]);
    return 2;
  }
  const std::string mode = argc > 2 ? argv[2] : "tiny";
  const std::size_t chunk = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 65536;
  if ((mode != "tiny" && mode != "plain" && mode != "noisy") || chunk == 0) return 2;
  const std::vector<std::uint8_t> rows = FilteredImage(mode == "noisy");

  std::vector<std::uint8_t> stream;
  if (mode != "tiny") {
    uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
    stream.resize(size);
    if (::compress2(stream.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 6) != Z_OK)
      return 1;
    stream.resize(size);
  } else {
    Bits bits;
    bits.Put(0x78, 8);
    bits.Put(0x01, 8);
    for (std::size_t at = 0; at < rows.size(); at += 8)
      TinyBlock(bits, rows.data() + at, std::min<std::size_t>(8, rows.size() - at), at + 8 >= rows.size());
    stream = std::move(bits.bytes());
    const auto adler = static_cast<std::uint32_t>(::adler32(1, rows.data(), static_cast<uInt>(rows.size())));
    for (int s = 24; s >= 0; s -= 8) stream.push_back(static_cast<std::uint8_t>(adler >> s));
  }

  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const std::uint8_t ihdr[13] = {0, 0, kWidth >> 8, kWidth & 0xFF, 0, 0, kHeight >> 8, kHeight & 0xFF, 8, 0, 0, 0, 0};
  Chunk(png, "IHDR", ihdr, sizeof ihdr);
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    Chunk(png, "IDAT", stream.data() + at, std::min(chunk, stream.size() - at));
  Chunk(png, "IEND", nullptr, 0);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0)
    return 1;
  return 0;
}

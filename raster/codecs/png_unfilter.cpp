#include "raster/codecs/png_unfilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "raster/raster_error.h"

#if defined(__SSE2__)
#include <immintrin.h>
#define QIM_UNFILTER_X86 1
#endif

namespace qim {
namespace {

[[noreturn]] void BadFilter() { throw RasterError(FailureKind::Corrupt, "png: bad filter"); }

// ---- portable ---------------------------------------------------------------

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Bytes [start, size) of a row whose bytes before `start` are done; what is
// left of a row after the vector code's last whole pixel.
template <std::size_t kBpp>
void FinishRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
               std::size_t start, std::size_t size) {
  for (std::size_t i = start; i < size; ++i) {
    const int a = i >= kBpp ? row[i - kBpp] : 0;
    const int b = prev[i];
    const int c = i >= kBpp ? prev[i - kBpp] : 0;
    const int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) >> 1 : Paeth(a, b, c);
    row[i] = static_cast<std::uint8_t>(row[i] + predicted);
  }
}

// kBpp is the distance to the corresponding byte on the left; as a constant
// it lets the compiler keep the left pixel in registers.
template <std::size_t kBpp>
void UnfilterPortable(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                      std::size_t size) {
  const std::size_t head = std::min(kBpp, size);
  switch (filter) {
    case 0: break;
    case 1:
      for (std::size_t i = kBpp; i < size; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - kBpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
      for (std::size_t i = kBpp; i < size; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
      break;
    case 4:
      for (std::size_t i = 0; i < head; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      for (std::size_t i = kBpp; i < size; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + Paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
      break;
    default: BadFilter();
  }
}

RowUnfilter PortableFor(std::size_t bytes_per_pixel) {
  switch (bytes_per_pixel) {
    case 2: return UnfilterPortable<2>;
    case 3: return UnfilterPortable<3>;
    case 4: return UnfilterPortable<4>;
    case 6: return UnfilterPortable<6>;
    case 8: return UnfilterPortable<8>;
    default: return UnfilterPortable<1>;
  }
}

#if QIM_UNFILTER_X86

// ---- SSE2 -------------------------------------------------------------------
//
// Sub, Average and Paeth depend on the pixel just unfiltered, so they go one
// pixel per step with the pixel held in a register; the vector gain is doing
// every byte of the pixel in one instruction and keeping the chain from one
// pixel to the next short. At x = 0 the left and upper-left pixels are 0,
// which is where the chains start. Up has no chain and takes 16 bytes a step.

// A pixel is read and written whole where the row allows: 3 and 6 byte
// pixels as 4 and 8 bytes, the lanes past the pixel carrying the next
// pixel's first bytes along unused, and only the last pixel byte by byte.
template <std::size_t kBpp>
constexpr std::size_t kWide = kBpp <= 4 ? 4 : 8;

template <std::size_t kBpp>
__m128i LoadWide(const std::uint8_t* p) {
  if constexpr (kWide<kBpp> == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
  }
}

// The wide store as it stands, the bytes past the pixel included.
template <std::size_t kBpp>
void StoreRaw(std::uint8_t* p, __m128i v) {
  if constexpr (kWide<kBpp> == 4) {
    const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, 4);
  } else {
    const auto w = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    std::memcpy(p, &w, 8);
  }
}

// The wide store puts back the bytes past the pixel as they were read.
template <std::size_t kBpp>
void StoreWide(std::uint8_t* p, __m128i pixel, __m128i as_read) {
  if constexpr (kBpp != kWide<kBpp>) {
    const __m128i mine = _mm_cvtsi64_si128(static_cast<long long>((std::uint64_t{1} << (8 * kBpp)) - 1));
    pixel = _mm_or_si128(_mm_and_si128(mine, pixel), _mm_andnot_si128(mine, as_read));
  }
  StoreRaw<kBpp>(p, pixel);
}

// Exactly kBpp bytes, put together in registers: a narrow copy into a wider
// variable goes through the stack and stalls the wide reload.
template <std::size_t kBpp>
__m128i LoadExact(const std::uint8_t* p) {
  if constexpr (kBpp == kWide<kBpp>) return LoadWide<kBpp>(p);
  else if constexpr (kBpp == 3) {
    std::uint16_t low;
    std::memcpy(&low, p, 2);
    return _mm_cvtsi32_si128(static_cast<int>(low | (std::uint32_t{p[2]} << 16)));
  } else {
    static_assert(kBpp == 6);
    std::uint32_t low;
    std::uint16_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 2);
    return _mm_cvtsi64_si128(static_cast<long long>(low | (std::uint64_t{high} << 32)));
  }
}

template <std::size_t kBpp>
void StoreExact(std::uint8_t* p, __m128i pixel) {
  if constexpr (kBpp == kWide<kBpp>) StoreWide<kBpp>(p, pixel, pixel);
  else if constexpr (kBpp < 3) {
    const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
    std::memcpy(p, &w, kBpp);
  } else if constexpr (kBpp == 3) {
    const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
    const auto low = static_cast<std::uint16_t>(w);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<std::uint8_t>(w >> 16);
  } else {
    const auto w = static_cast<std::uint64_t>(_mm_cvtsi128_si64(pixel));
    const auto low = static_cast<std::uint32_t>(w);
    const auto high = static_cast<std::uint16_t>(w >> 32);
    std::memcpy(p, &low, 4);
    std::memcpy(p + 4, &high, 2);
  }
}

// Runs `step` (pixel x, pixel above) -> unfiltered pixel over the row's whole
// pixels, in order; gives where the pixels end. Each pixel is read before the
// one on its left is written: a wide read that overlapped that write could
// not be served from the store buffer and would stall.
template <std::size_t kBpp, typename Step>
std::size_t EachPixel(std::uint8_t* row, const std::uint8_t* prev, std::size_t size, Step& step) {
  std::size_t i = 0;
  if (kWide<kBpp> <= size) {
    __m128i x = LoadWide<kBpp>(row);
    for (; i + kBpp + kWide<kBpp> <= size; i += kBpp) {
      const __m128i next = LoadWide<kBpp>(row + i + kBpp);
      StoreWide<kBpp>(row + i, step(x, LoadWide<kBpp>(prev + i)), x);
      x = next;
    }
    StoreWide<kBpp>(row + i, step(x, LoadWide<kBpp>(prev + i)), x);
    i += kBpp;
  }
  for (; i + kBpp <= size; i += kBpp)
    StoreExact<kBpp>(row + i, step(LoadExact<kBpp>(row + i), LoadExact<kBpp>(prev + i)));
  return i;
}

// Sub is a running sum along the row. For 4 and 8 byte pixels a register
// holds whole pixels, summed in two or one shifted adds plus the last pixel
// before them; 6 byte pixels go one at a time, and for 3 the plain loop is
// as fast as either.
template <std::size_t kBpp>
void SubSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  std::size_t i = 0;
  if constexpr (kBpp == 6) {
    struct {
      __m128i a = _mm_setzero_si128();
      __m128i operator()(__m128i x, __m128i) { return a = _mm_add_epi8(x, a); }
    } step;
    i = EachPixel<kBpp>(row, prev, size, step);
  } else if constexpr (kBpp == 4 || kBpp == 8) {
    __m128i before = _mm_setzero_si128();  // the last pixel, in every lane
    for (; i + 16 <= size; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      x = _mm_add_epi8(x, _mm_slli_si128(x, kBpp));
      if constexpr (kBpp == 4) x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi8(x, before);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), x);
      before = kBpp == 4 ? _mm_shuffle_epi32(x, 0xFF) : _mm_unpackhi_epi64(x, x);
    }
  }
  FinishRow<kBpp>(1, row, prev, i, size);
}

void UpSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  for (; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
}

// The rounded-down mean (a + b) >> 1 has no instruction, the rounded-up one
// has. With ~a and ~b the rounded-up mean is the complement of the wanted
// one, and carrying ~a from pixel to pixel leaves two instructions in the
// chain: ~out = avg(~a, ~b) - x.
template <std::size_t kBpp>
void AverageSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  struct {
    __m128i ones = _mm_set1_epi8(-1);
    __m128i not_a = ones;
    __m128i operator()(__m128i x, __m128i b) {
      not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, _mm_xor_si128(b, ones)), x);
      return _mm_xor_si128(not_a, ones);
    }
  } step;
  FinishRow<kBpp>(3, row, prev, EachPixel<kBpp>(row, prev, size, step), size);
}

// Paeth, with the chain from one pixel to the next cut to three
// instructions. For a fixed b and c, the choice is a function of a alone
// with two thresholds, derived from the distances: with b > c, a is
// predicted when a >= b or a <= 3c - 2b, and otherwise b when 2a >= 3c - b,
// else c; with b < c it is the mirror image (every value v read as 255 - v);
// with b = c it is always a. The thresholds and the sums x + b and x + c
// need only the row above and the filtered bytes, so they are worked out a
// block at a time, 16 bytes in parallel; what is left along the row is
// three byte compares against a and two selects.
//
// The compares are signed, so every value on the chain is biased by 128;
// the sums keep the bias since x + (v ^ 128) = (x + v) ^ 128 modulo 256.
// Thresholds saturate to 0..255, where each still splits 0..255 right;
// the one that would need 256 (b < c and 2a <= 3c - b for every a) is made
// moot by giving both of its outcomes b.
struct PaethSse2Ops {
  static __m128i Select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
  }
};

// Bytes per block: a multiple of 16 and of every pixel size.
constexpr std::size_t kPaethBlock = 384;

// Per byte of a block, biased: a is predicted where a > high or a < low;
// elsewhere the sum is under where a < split, else over.
struct PaethBlock {
  alignas(16) std::uint8_t high[kPaethBlock + 16];
  alignas(16) std::uint8_t low[kPaethBlock + 16];
  alignas(16) std::uint8_t split[kPaethBlock + 16];
  alignas(16) std::uint8_t under[kPaethBlock + 16];
  alignas(16) std::uint8_t over[kPaethBlock + 16];
  alignas(16) std::uint8_t x[kPaethBlock + 16];
};

// Saturating byte arithmetic gives the clamped thresholds directly. With
// d = b - c and e = c - b floored at 0 (one of them is 0): high is
// max(b, c) - 1 + 2e, low is min(b, c) + 1 - 2d, and split is
// c - floor(d / 2) for b >= c, c + floor(e / 2) + 1 for b < c.
template <std::size_t kBpp, typename Ops>
void PaethPrepare(PaethBlock& block, std::size_t j, const std::uint8_t* row,
                  const std::uint8_t* prev, std::size_t at) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i bias = _mm_set1_epi8(-128);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + at));
  const __m128i c = at == 0 ? _mm_slli_si128(b, kBpp)
                            : _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + at - kBpp));
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
  const __m128i d = _mm_subs_epu8(b, c), e = _mm_subs_epu8(c, b);
  const __m128i b_at_least_c = _mm_cmpeq_epi8(e, zero);
  const __m128i high = _mm_adds_epu8(_mm_subs_epu8(_mm_max_epu8(b, c), one), _mm_adds_epu8(e, e));
  const __m128i low = _mm_subs_epu8(_mm_adds_epu8(_mm_min_epu8(b, c), one), _mm_adds_epu8(d, d));
  const __m128i half_d = _mm_and_si128(_mm_srli_epi16(d, 1), _mm_set1_epi8(0x7F));
  const __m128i half_e_up = _mm_andnot_si128(b_at_least_c, _mm_avg_epu8(e, one));
  const __m128i split = _mm_adds_epu8(_mm_subs_epu8(c, half_d), half_e_up);
  // For b < c, whether the split fell inside 0..255.
  const __m128i not_c = _mm_xor_si128(c, _mm_set1_epi8(-1));
  const __m128i fits = _mm_cmpeq_epi8(_mm_subs_epu8(half_e_up, not_c), zero);
  const __m128i over_is_c = _mm_andnot_si128(b_at_least_c, fits);
  const auto store = [&](std::uint8_t* to, __m128i v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(to + j), v);
  };
  store(block.high, _mm_xor_si128(high, bias));
  store(block.low, _mm_xor_si128(low, bias));
  store(block.split, _mm_xor_si128(split, bias));
  const __m128i x_biased = _mm_xor_si128(x, bias);
  store(block.under, _mm_add_epi8(x_biased, Ops::Select(b_at_least_c, c, b)));
  store(block.over, _mm_add_epi8(x_biased, Ops::Select(over_is_c, c, b)));
  store(block.x, x);
}

// Gives where the whole pixels done end. A pixel's wide store runs into the
// next pixels' bytes, which the block has read already; the pixels whose
// wide store would pass the block's end are stored exactly, as the next
// block reads on from there.
template <std::size_t kBpp, typename Ops>
std::size_t PaethBlocks(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  const __m128i bias = _mm_set1_epi8(-128);
  PaethBlock block;
  __m128i a = bias;  // the pixel on the left, 0 at the row's start
  std::size_t done = 0;
  while (done + 16 <= size) {
    const std::size_t bytes = std::min(kPaethBlock, (size - done) / 16 * 16);
    for (std::size_t j = 0; j < bytes; j += 16)
      PaethPrepare<kBpp, Ops>(block, j, row, prev, done + j);
    const std::size_t pixels = bytes / kBpp;
    for (std::size_t k = 0; k < pixels; ++k) {
      const std::size_t j = k * kBpp;
      const __m128i is_a = _mm_or_si128(_mm_cmpgt_epi8(a, LoadWide<kBpp>(block.high + j)),
                                        _mm_cmpgt_epi8(LoadWide<kBpp>(block.low + j), a));
      const __m128i under = _mm_cmpgt_epi8(LoadWide<kBpp>(block.split + j), a);
      const __m128i b_or_c =
          Ops::Select(under, LoadWide<kBpp>(block.under + j), LoadWide<kBpp>(block.over + j));
      a = Ops::Select(is_a, _mm_add_epi8(LoadWide<kBpp>(block.x + j), a), b_or_c);
      const __m128i out = _mm_xor_si128(a, bias);
      if (j + kWide<kBpp> <= pixels * kBpp) StoreRaw<kBpp>(row + done + j, out);
      else StoreExact<kBpp>(row + done + j, out);
    }
    done += pixels * kBpp;
  }
  return done;
}

template <std::size_t kBpp>
void PaethSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  FinishRow<kBpp>(4, row, prev, PaethBlocks<kBpp, PaethSse2Ops>(row, prev, size), size);
}

// Code built for AVX that returns without vzeroupper (an inflater's, say)
// leaves the registers' upper halves in use, and then on some processors
// every SSE instruction that writes a register waits for that register's
// last value: the loops above, meant to run several instructions at once,
// ran at a third of their speed in a decoder's rows thread. Clearing them
// costs a few cycles a row.
__attribute__((target("avx"))) void ClearUpperHalvesAvx() { _mm256_zeroupper(); }

void ClearUpperHalves() {
  if (__builtin_cpu_supports("avx")) ClearUpperHalvesAvx();
}

template <std::size_t kBpp>
void UnfilterSse2(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t size) {
  ClearUpperHalves();
  if constexpr (kBpp < 3) {
    // Pixels of one or two bytes gain in Paeth alone, whose thresholds cost
    // the same per byte and whose chain costs the same per pixel whatever
    // the pixel's size.
    if (filter == 4) PaethSse2<kBpp>(row, prev, size);
    else UnfilterPortable<kBpp>(filter, row, prev, size);
  } else {
    switch (filter) {
      case 0: break;
      case 1: SubSse2<kBpp>(row, prev, size); break;
      case 2: UpSse2(row, prev, size); break;
      case 3: AverageSse2<kBpp>(row, prev, size); break;
      case 4: PaethSse2<kBpp>(row, prev, size); break;
      default: BadFilter();
    }
  }
}

// ---- SSE4.1 -----------------------------------------------------------------
//
// Only Paeth gains: pblendvb takes one instruction where SSE2 needs three,
// and two of them lie on the chain.

struct PaethSse41Ops {
  __attribute__((target("sse4.1"))) static __m128i Select(__m128i mask, __m128i if_set,
                                                           __m128i if_clear) {
    return _mm_blendv_epi8(if_clear, if_set, mask);
  }
};

// flatten: the SSE4.1 steps can only be inlined once the loop is inside this
// function, whose target allows them.
template <std::size_t kBpp>
__attribute__((target("sse4.1"), flatten)) void PaethSse41(std::uint8_t* row,
                                                           const std::uint8_t* prev,
                                                           std::size_t size) {
  FinishRow<kBpp>(4, row, prev, PaethBlocks<kBpp, PaethSse41Ops>(row, prev, size), size);
}

template <std::size_t kBpp>
void UnfilterSse41(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                   std::size_t size) {
  if (filter == 4) {
    ClearUpperHalves();
    PaethSse41<kBpp>(row, prev, size);
    return;
  }
  UnfilterSse2<kBpp>(filter, row, prev, size);
}

template <template <std::size_t> class Unfilter>
RowUnfilter VectorFor(std::size_t bytes_per_pixel) {
  switch (bytes_per_pixel) {
    case 1: return Unfilter<1>::kRun;
    case 2: return Unfilter<2>::kRun;
    case 3: return Unfilter<3>::kRun;
    case 4: return Unfilter<4>::kRun;
    case 6: return Unfilter<6>::kRun;
    case 8: return Unfilter<8>::kRun;
    default: return PortableFor(bytes_per_pixel);
  }
}

template <std::size_t kBpp>
struct Sse2Unfilter {
  static constexpr RowUnfilter kRun = UnfilterSse2<kBpp>;
};
template <std::size_t kBpp>
struct Sse41Unfilter {
  static constexpr RowUnfilter kRun = UnfilterSse41<kBpp>;
};

#endif  // QIM_UNFILTER_X86

}  // namespace

UnfilterPath FastestUnfilterPath() {
#if QIM_UNFILTER_X86
  // Needed if this runs before libgcc's own constructor, harmless after it.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3"))
    return UnfilterPath::kSse41;
  return UnfilterPath::kSse2;
#else
  return UnfilterPath::kPortable;
#endif
}

bool UnfilterPathRuns(UnfilterPath path) {
  switch (path) {
    case UnfilterPath::kPortable: return true;
#if QIM_UNFILTER_X86
    case UnfilterPath::kSse2: return true;
    case UnfilterPath::kSse41: return FastestUnfilterPath() == UnfilterPath::kSse41;
#endif
    default: return false;
  }
}

RowUnfilter ChooseRowUnfilter(std::size_t bytes_per_pixel, UnfilterPath path) {
  switch (path) {
#if QIM_UNFILTER_X86
    case UnfilterPath::kSse2: return VectorFor<Sse2Unfilter>(bytes_per_pixel);
    case UnfilterPath::kSse41: return VectorFor<Sse41Unfilter>(bytes_per_pixel);
#endif
    default: return PortableFor(bytes_per_pixel);
  }
}

}  // namespace qim

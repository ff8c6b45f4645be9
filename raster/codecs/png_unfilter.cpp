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

template <std::size_t kBpp>
__m128i LoadPixel(const std::uint8_t* p) {
  if constexpr (kBpp <= 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, kBpp);
    return _mm_cvtsi32_si128(static_cast<int>(v));
  } else {
    std::uint64_t v = 0;
    std::memcpy(&v, p, kBpp);
    return _mm_cvtsi64_si128(static_cast<long long>(v));
  }
}

template <std::size_t kBpp>
void StorePixel(std::uint8_t* p, __m128i v) {
  if constexpr (kBpp <= 4) {
    const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, kBpp);
  } else {
    const auto w = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    std::memcpy(p, &w, kBpp);
  }
}

template <std::size_t kBpp>
void SubSse2(std::uint8_t* row, std::size_t size) {
  __m128i a = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kBpp <= size; i += kBpp) {
    a = _mm_add_epi8(LoadPixel<kBpp>(row + i), a);
    StorePixel<kBpp>(row + i, a);
  }
  FinishRow<kBpp>(1, row, nullptr, i, size);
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
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i not_a = ones;
  std::size_t i = 0;
  for (; i + kBpp <= size; i += kBpp) {
    const __m128i not_b = _mm_xor_si128(LoadPixel<kBpp>(prev + i), ones);
    not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), LoadPixel<kBpp>(row + i));
    StorePixel<kBpp>(row + i, _mm_xor_si128(not_a, ones));
  }
  FinishRow<kBpp>(3, row, prev, i, size);
}

// Paeth in 16-bit lanes, with p = a + b - c rewritten so that |p - a| =
// |b - c| comes from the row above alone: only |a - c| and |a + b - 2c| wait
// for the pixel on the left.
struct PaethSse2Ops {
  static __m128i Abs(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
  static __m128i Select(__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
  }
};

template <typename Ops, std::size_t kBpp>
inline void PaethWith(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  __m128i a = zero;
  __m128i c = zero;
  std::size_t i = 0;
  for (; i + kBpp <= size; i += kBpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<kBpp>(row + i), zero);
    const __m128i b_minus_c = _mm_sub_epi16(b, c);
    const __m128i pa = Ops::Abs(b_minus_c);
    const __m128i a_minus_c = _mm_sub_epi16(a, c);
    const __m128i pb = Ops::Abs(a_minus_c);
    const __m128i pc = Ops::Abs(_mm_add_epi16(a_minus_c, b_minus_c));
    // a unless pa is beaten; then b unless pc beats pb.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i b_or_c = Ops::Select(_mm_cmpgt_epi16(pb, pc), c, b);
    const __m128i predicted = Ops::Select(not_a, b_or_c, a);
    a = _mm_and_si128(_mm_add_epi16(x, predicted), low_bytes);
    c = b;
    StorePixel<kBpp>(row + i, _mm_packus_epi16(a, a));
  }
  FinishRow<kBpp>(4, row, prev, i, size);
}

template <std::size_t kBpp>
void PaethSse2(std::uint8_t* row, const std::uint8_t* prev, std::size_t size) {
  PaethWith<PaethSse2Ops, kBpp>(row, prev, size);
}

template <std::size_t kBpp>
void UnfilterSse2(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t size) {
  switch (filter) {
    case 0: break;
    case 1: SubSse2<kBpp>(row, size); break;
    case 2: UpSse2(row, prev, size); break;
    case 3: AverageSse2<kBpp>(row, prev, size); break;
    case 4: PaethSse2<kBpp>(row, prev, size); break;
    default: BadFilter();
  }
}

// ---- SSE4.1 -----------------------------------------------------------------
//
// Only Paeth gains: pabsw and pblendvb take one instruction each where SSE2
// needs two or three, and they lie on the chain.

struct PaethSse41Ops {
  __attribute__((target("sse4.1"))) static __m128i Abs(__m128i v) { return _mm_abs_epi16(v); }
  __attribute__((target("sse4.1"))) static __m128i Select(__m128i mask, __m128i if_set,
                                                           __m128i if_clear) {
    return _mm_blendv_epi8(if_clear, if_set, mask);
  }
};

// flatten: the SSE4.1 steps can only be inlined once the loop is inside this
// function, whose target allows them.
template <std::size_t kBpp>
__attribute__((target("sse4.1"), flatten)) void PaethSse41(std::uint8_t* row, const std::uint8_t* prev,
                                                  std::size_t size) {
  PaethWith<PaethSse41Ops, kBpp>(row, prev, size);
}

template <std::size_t kBpp>
void UnfilterSse41(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev,
                   std::size_t size) {
  if (filter == 4) {
    PaethSse41<kBpp>(row, prev, size);
    return;
  }
  UnfilterSse2<kBpp>(filter, row, prev, size);
}

template <template <std::size_t> class Unfilter>
RowUnfilter VectorFor(std::size_t bytes_per_pixel) {
  switch (bytes_per_pixel) {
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

UnfilterPath FastestPath() {
#if QIM_UNFILTER_X86
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3"))
    return UnfilterPath::kSse41;
  return UnfilterPath::kSse2;
#else
  return UnfilterPath::kPortable;
#endif
}

std::atomic<UnfilterPath>& PathInUse() {
  static std::atomic<UnfilterPath> path{FastestPath()};
  return path;
}

}  // namespace

bool UnfilterPathRuns(UnfilterPath path) {
  switch (path) {
    case UnfilterPath::kPortable: return true;
#if QIM_UNFILTER_X86
    case UnfilterPath::kSse2: return true;
    case UnfilterPath::kSse41: return FastestPath() == UnfilterPath::kSse41;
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

UnfilterPath UnfilterPathInUse() { return PathInUse().load(std::memory_order_relaxed); }

void UseUnfilterPath(UnfilterPath path) {
  if (!UnfilterPathRuns(path)) throw InternalError("unfilter path not available here");
  PathInUse().store(path, std::memory_order_relaxed);
}

}  // namespace qim

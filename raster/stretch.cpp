#include "raster/stretch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "raster/alpha_division.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

// Where one destination column (or row) samples the source. Positions are
// measured in 1/new_size of a source pixel; `rest` is the remainder of the
// second position, which picks the weights on a smooth axis.
struct Sample {
  std::int32_t first;
  std::int32_t second;
  std::int64_t rest;
};

// How a destination pixel is made from the pixels at its two samples.
enum class Blend : std::uint8_t { kFirst, kEven, kMoreFirst, kMoreSecond };

// Carried along an axis so that neighbours never swing straight from 3:1 to
// 1:3 weights: such a swing goes through an even mix instead.
enum class AxisState : std::uint8_t { kNone, kPlain, kMid, kMoreFirst, kMoreSecond };

class Axis {
 public:
  Axis(std::int32_t size, std::int32_t new_size)
      : size_(size),
        new_size_(new_size),
        quarter_(size / 4),
        half_(size / 2),
        smooth_(2 * std::int64_t{size} / 3 < new_size && 4 * std::int64_t{size} / 3 > new_size),
        // The first sample adds the two offsets remainder by remainder: when
        // the remainders make up exactly one source pixel, that carry is lost.
        carry_lost_at_zero_(quarter_ % new_size_ + half_ % new_size_ == new_size_) {}

  bool Smooth() const { return smooth_; }

  // i < 2^31 and size < 2^31, so i * size stays below 2^62. The largest
  // position, (new_size - 1) * size + size div 4 + size div 2, is less than
  // new_size * size for any size >= 1, so neither sample passes size - 1.
  Sample At(std::int64_t i) const {
    const std::int64_t s = i * size_ + quarter_;
    const std::int64_t t = s + half_;
    Sample sample{static_cast<std::int32_t>(s / new_size_),
                  static_cast<std::int32_t>(t / new_size_), t % new_size_};
    if (i == 0 && carry_lost_at_zero_) {
      --sample.second;
      sample.rest = new_size_;
    }
    assert(0 <= sample.first && sample.first <= sample.second && sample.second < size_);
    return sample;
  }

  Blend Next(const Sample& sample, AxisState& state) const {
    if (sample.first == sample.second) {
      state = AxisState::kPlain;
      return Blend::kFirst;
    }
    if (!smooth_) {
      state = AxisState::kMid;
      return Blend::kEven;
    }
    const bool more_second = sample.rest >= new_size_ / 4;
    const AxisState opposite = more_second ? AxisState::kMoreFirst : AxisState::kMoreSecond;
    if (state == opposite) {
      state = AxisState::kMid;
      return Blend::kEven;
    }
    state = more_second ? AxisState::kMoreSecond : AxisState::kMoreFirst;
    return more_second ? Blend::kMoreSecond : Blend::kMoreFirst;
  }

 private:
  std::int64_t size_;
  std::int64_t new_size_;
  std::int64_t quarter_;
  std::int64_t half_;
  bool smooth_;
  bool carry_lost_at_zero_;
};

// Mixes with fixed weights w0 : w1 out of n = w0 + w1, so that every
// divisor is known when the mix is compiled: for opaque pixels, 2 or 4.
template <std::uint32_t W0, std::uint32_t W1>
struct Weights {
  static constexpr std::uint32_t kTotal = W0 + W1;

  static std::uint8_t Channel(std::uint32_t k0, std::uint32_t k1) {
    return static_cast<std::uint8_t>((W0 * k0 + W1 * k1 + kTotal / 2) / kTotal);
  }

  // Colours are weighted by alpha so that a nearly transparent pixel lends
  // its colour no more than its coverage.
  static TPixel Mix(const TPixel& p0, const TPixel& p1) {
    const std::uint32_t a = W0 * p0.A + W1 * p1.A;
    if (a == 0) return {0, 0, 0, 0};
    if (a == 255 * kTotal) {
      return {Channel(p0.B, p1.B), Channel(p0.G, p1.G), Channel(p0.R, p1.R), 255};
    }
    const std::uint32_t f0 = W0 * p0.A;
    const std::uint32_t f1 = W1 * p1.A;
    auto weighted = [&](std::uint32_t k0, std::uint32_t k1) {
      return static_cast<std::uint8_t>(DivideByAlphaSum(f0 * k0 + f1 * k1 + a / 2, a));
    };
    return {weighted(p0.B, p1.B), weighted(p0.G, p1.G), weighted(p0.R, p1.R),
            static_cast<std::uint8_t>(a / kTotal)};
  }

  // Two rows of opaque pixels mix byte by byte: alpha comes out as
  // (255 w0 + 255 w1 + n div 2) div n = 255 like any other channel, and a
  // loop with no branch in it runs many bytes to an instruction.
  static void MixOpaqueRows(const TPixel* upper, const TPixel* lower, std::size_t count,
                            TPixel* dest) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(upper);
    const auto* b = reinterpret_cast<const std::uint8_t*>(lower);
    auto* out = reinterpret_cast<std::uint8_t*>(dest);
    for (std::size_t i = 0; i < count * sizeof(TPixel); ++i) out[i] = Channel(a[i], b[i]);
  }

  static void MixRows(const TPixel* upper, const TPixel* lower, bool both_opaque,
                      std::size_t count, TPixel* dest) {
    if (both_opaque) {
      MixOpaqueRows(upper, lower, count, dest);
      return;
    }
    for (std::size_t x = 0; x < count; ++x) dest[x] = Mix(upper[x], lower[x]);
  }
};

using EvenWeights = Weights<1, 1>;
using MoreFirstWeights = Weights<3, 1>;
using MoreSecondWeights = Weights<1, 3>;

TPixel Apply(Blend blend, const TPixel& p0, const TPixel& p1) {
  switch (blend) {
    case Blend::kFirst:
      return p0;
    case Blend::kEven:
      return EvenWeights::Mix(p0, p1);
    case Blend::kMoreFirst:
      return MoreFirstWeights::Mix(p0, p1);
    case Blend::kMoreSecond:
      return MoreSecondWeights::Mix(p0, p1);
  }
  return p0;
}

// The alpha byte of a pixel seen as one word, wherever the byte order puts it.
constexpr std::uint32_t kAlphaBits = std::bit_cast<std::uint32_t>(TPixel{0, 0, 0, 255});

// An opaque pair mixes every channel, alpha too, as (q0 k0 + q1 k1 + 2)
// div 4 with weights in quarters, q0 + q1 = 4: a copy is 4 : 0, and an
// even mix 2 : 2 rounds exactly as (k0 + k1 + 1) div 2. The four channels
// are worked at once, each in 16 bits of one word, the largest sum being
// 4 * 255 + 2.
std::uint64_t Spread(std::uint32_t pixel) {
  return (pixel & 0x00FF00FFu) | (std::uint64_t{pixel & 0xFF00FF00u} << 24);
}

std::uint32_t Gather(std::uint64_t lanes) {
  return static_cast<std::uint32_t>((lanes & 0x00FF00FFu) | ((lanes >> 24) & 0xFF00FF00u));
}

std::uint32_t MixOpaqueInQuarters(std::uint32_t p0, std::uint32_t p1, std::uint32_t q0,
                                  std::uint32_t q1) {
  const std::uint64_t sum = Spread(p0) * q0 + Spread(p1) * q1 + 0x0002000200020002u;
  return Gather((sum >> 2) & 0x00FF00FF00FF00FFu);
}

std::uint8_t FirstQuarters(Blend blend) {
  switch (blend) {
    case Blend::kFirst:
      return 4;
    case Blend::kEven:
      return 2;
    case Blend::kMoreFirst:
      return 3;
    case Blend::kMoreSecond:
      return 1;
  }
  return 4;
}

struct ColumnPlan {
  std::int32_t first;
  std::int32_t second;
  Blend blend;
  std::uint8_t first_quarters;
  std::uint8_t second_quarters;
};

// The horizontal state starts afresh in every row and meets the same columns
// in the same order, so every row blends each column the same way: walking
// the columns once here gives what every row would work out for itself.
std::vector<ColumnPlan> PlanColumns(const Axis& axis, std::int32_t new_width) {
  // At most a few bytes per column of a bitmap already allocated; should even
  // that fail, std::bad_alloc reaches the command, which fails the step.
  std::vector<ColumnPlan> plan(static_cast<std::size_t>(new_width));
  AxisState state = AxisState::kNone;
  for (std::int32_t x = 0; x < new_width; ++x) {
    const Sample sample = axis.At(x);
    const Blend blend = axis.Next(sample, state);
    const std::uint8_t quarters = FirstQuarters(blend);
    plan[static_cast<std::size_t>(x)] = {sample.first, sample.second, blend, quarters,
                                         static_cast<std::uint8_t>(4 - quarters)};
  }
  return plan;
}

// Mixing on the guess that every sampled pixel is opaque needs no test per
// pixel; returns whether the guess held, else the row must be mixed again.
bool StretchOpaqueAcross(const TPixel* source, std::span<const ColumnPlan> columns,
                         TPixel* dest) {
  std::uint32_t alpha = kAlphaBits;
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const ColumnPlan& c = columns[x];
    const auto p0 = std::bit_cast<std::uint32_t>(source[c.first]);
    const auto p1 = std::bit_cast<std::uint32_t>(source[c.second]);
    alpha &= p0 & p1;
    dest[x] = std::bit_cast<TPixel>(
        MixOpaqueInQuarters(p0, p1, c.first_quarters, c.second_quarters));
  }
  return alpha == kAlphaBits;
}

// Returns whether every pixel it made is opaque.
bool StretchAnyAcross(const TPixel* source, std::span<const ColumnPlan> columns, TPixel* dest) {
  std::uint32_t alpha = kAlphaBits;
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const ColumnPlan& c = columns[x];
    const auto p0 = std::bit_cast<std::uint32_t>(source[c.first]);
    const auto p1 = std::bit_cast<std::uint32_t>(source[c.second]);
    const std::uint32_t mixed =
        (p0 & p1 & kAlphaBits) == kAlphaBits
            ? MixOpaqueInQuarters(p0, p1, c.first_quarters, c.second_quarters)
            : std::bit_cast<std::uint32_t>(Apply(c.blend, source[c.first], source[c.second]));
    alpha &= mixed;
    dest[x] = std::bit_cast<TPixel>(mixed);
  }
  return alpha == kAlphaBits;
}

bool AllOpaque(const TPixel* row, std::size_t count) {
  std::uint8_t alpha = 255;
  for (std::size_t x = 0; x < count; ++x) alpha &= row[x].A;
  return alpha == 255;
}

void MixRows(Blend blend, const TPixel* upper, const TPixel* lower, bool both_opaque,
             std::size_t count, TPixel* dest) {
  switch (blend) {
    case Blend::kFirst:
      std::memcpy(dest, upper, count * sizeof(TPixel));
      return;
    case Blend::kEven:
      EvenWeights::MixRows(upper, lower, both_opaque, count, dest);
      return;
    case Blend::kMoreFirst:
      MoreFirstWeights::MixRows(upper, lower, both_opaque, count, dest);
      return;
    case Blend::kMoreSecond:
      MoreSecondWeights::MixRows(upper, lower, both_opaque, count, dest);
      return;
  }
}

}  // namespace

struct RowStretcher::State {
  State(std::int32_t source_width, std::int32_t source_height, std::int32_t result_width,
        std::int32_t result_height)
      : width(static_cast<std::size_t>(source_width)),
        new_width(static_cast<std::size_t>(result_width)),
        height(source_height),
        new_height(result_height),
        vertical(source_height, result_height),
        pending(vertical.At(0)),
        storage(3 * new_width) {
    // The same width leaves every column a copy of itself.
    if (source_width != result_width) {
      columns = PlanColumns(Axis(source_width, result_width), result_width);
    }
  }

  TPixel* Kept(std::size_t slot) { return storage.data() + slot * new_width; }
  TPixel* Mixed() { return storage.data() + 2 * new_width; }

  // The slot holding source row y; only asked for rows that are kept.
  std::size_t SlotOf(std::int32_t y) const {
    assert(kept[0] == y || kept[1] == y);
    return kept[0] == y ? 0 : 1;
  }

  bool Sampled(std::int32_t y) const { return y == pending.first || y == pending.second; }

  std::size_t width;
  std::size_t new_width;
  std::int32_t height;
  std::int32_t new_height;
  Axis vertical;
  std::vector<ColumnPlan> columns;  // empty when the width stays

  // Result rows are worked out in order; `pending` samples the next one.
  Sample pending;
  Sample previous{-1, -1, 0};
  AxisState vertical_state = AxisState::kNone;
  const TPixel* last = nullptr;  // the row emitted last, for a repeat

  // Two stretched source rows, then room for a mixed result row.
  std::vector<TPixel> storage;
  std::array<std::int32_t, 2> kept{-1, -1};  // the source row in each slot
  std::array<bool, 2> kept_opaque{false, false};
  bool last_stretched_opaque = true;
  std::int32_t taken = 0;
  std::int64_t stretched = 0;
};

RowStretcher::RowStretcher(std::int32_t width, std::int32_t height, std::int32_t new_width,
                           std::int32_t new_height) {
  if (width < 1 || height < 1 || new_width < 1 || new_height < 1) {
    throw InternalError("stretch: a side below 1");
  }
  state_ = std::make_unique<State>(width, height, new_width, new_height);
}

RowStretcher::~RowStretcher() = default;
RowStretcher::RowStretcher(RowStretcher&&) noexcept = default;
RowStretcher& RowStretcher::operator=(RowStretcher&&) noexcept = default;

void RowStretcher::Take(const TPixel* source_row) {
  State& s = *state_;
  if (s.taken == s.height) throw InternalError("stretch: more rows than the height");
  const std::int32_t y = s.taken++;
  if (next_y_ == s.new_height || !s.Sampled(y)) return;

  // The result rows still to come sample no row above pending.first, so
  // whichever slot does not hold it is free.
  const std::size_t slot = s.kept[0] == s.pending.first ? 1 : 0;
  TPixel* dest = s.Kept(slot);
  if (s.columns.empty()) {
    std::memcpy(dest, source_row, s.width * sizeof(TPixel));
    s.kept_opaque[slot] = AllOpaque(dest, s.new_width);
  } else {
    // Rows mostly share their kind: photos are opaque throughout, while
    // nearly every row of a mark has a transparent surround. Only after an
    // opaque row is the next one mixed on the guess that it is opaque too.
    const bool opaque = s.last_stretched_opaque &&
                        StretchOpaqueAcross(source_row, s.columns, dest);
    s.kept_opaque[slot] = opaque || StretchAnyAcross(source_row, s.columns, dest);
    s.last_stretched_opaque = s.kept_opaque[slot];
  }
  s.kept[slot] = y;
  ++s.stretched;
}

const TPixel* RowStretcher::NextKnownRow() {
  State& s = *state_;
  if (next_y_ == s.new_height || s.pending.second >= s.taken) return nullptr;

  const Sample rows = s.pending;
  const TPixel* row = s.last;
  // Away from the smooth range a repeated pair repeats its row exactly.
  if (s.vertical.Smooth() || rows.first != s.previous.first ||
      rows.second != s.previous.second) {
    const Blend blend = s.vertical.Next(rows, s.vertical_state);
    const std::size_t upper = s.SlotOf(rows.first);
    if (blend == Blend::kFirst) {
      row = s.Kept(upper);
    } else {
      const std::size_t lower = s.SlotOf(rows.second);
      MixRows(blend, s.Kept(upper), s.Kept(lower), s.kept_opaque[upper] && s.kept_opaque[lower],
              s.new_width, s.Mixed());
      row = s.Mixed();
    }
  }
  s.previous = rows;
  s.last = row;
  if (++next_y_ < s.new_height) s.pending = s.vertical.At(next_y_);
  return row;
}

std::int32_t RowStretcher::KeptRows() const {
  const State& s = *state_;
  if (next_y_ == s.new_height) return 0;
  std::int32_t held = 0;
  for (const std::int32_t y : s.kept) held += s.Sampled(y) ? 1 : 0;
  return held;
}

std::int64_t RowStretcher::StretchedRows() const { return state_->stretched; }

TBitmap StretchTo(const TBitmap& source, std::int32_t new_width, std::int32_t new_height) {
  if (new_width == source.Width() && new_height == source.Height()) return source.Clone();
  if (new_width <= 0 || new_height <= 0 || source.Empty()) {
    return NewBlankBitmap(new_width, new_height);
  }
  // Every row is emitted, so no pixel needs clearing first.
  TBitmap result = TBitmap::ForOverwrite(new_width, new_height);
  RowStretcher stretcher(source.Width(), source.Height(), new_width, new_height);
  const std::size_t row_bytes = static_cast<std::size_t>(new_width) * sizeof(TPixel);
  for (std::int32_t y = 0; y < source.Height(); ++y) {
    stretcher.Push(source.Row(y), [&result, row_bytes](const TPixel* row, std::int32_t to) {
      std::memcpy(result.Row(to), row, row_bytes);
    });
  }
  return result;
}

namespace {

// A few source rows at a time, little beside the stretched result however
// wide the image: a batch the decoder has just written is stretched while it
// is still in the processor's cache, and needs no pages of its own.
constexpr std::size_t kBatchBytes = std::size_t{32} << 10;

std::int32_t BatchRows(std::int32_t width, std::int32_t height) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(TPixel);
  const std::size_t rows = std::max<std::size_t>(1, kBatchBytes / row_bytes);
  return static_cast<std::int32_t>(std::min(rows, static_cast<std::size_t>(height)));
}

}  // namespace

StretchedBitmap::StretchedBitmap(std::int32_t width, std::int32_t height, std::int32_t new_width,
                                 std::int32_t new_height)
    : width_(width),
      height_(height),
      stretcher_(width, height, new_width, new_height),
      batch_rows_(BatchRows(width, height)) {
  // Every row is emitted, so no pixel needs clearing first.
  result_ = TBitmap::ForOverwrite(new_width, new_height);
  batch_.resize(static_cast<std::size_t>(batch_rows_) * static_cast<std::size_t>(width_));
}

void StretchedBitmap::Start(std::int32_t width, std::int32_t height) {
  if (started_ || width != width_ || height != height_)
    throw InternalError("stretched bitmap: not the size it was made for");
  started_ = true;
}

RowBatch StretchedBitmap::Buffer() {
  return {batch_.data(), std::min(batch_rows_, height_ - given_)};
}

void StretchedBitmap::Commit(std::int32_t rows) {
  Stretch(batch_.data(), rows);
}

bool StretchedBitmap::Adopt(TBitmap& whole) {
  Start(whole.Width(), whole.Height());
  Stretch(whole.Row(0), whole.Height());
  return true;
}

void StretchedBitmap::Stretch(const TPixel* rows, std::int32_t count) {
  if (!started_ || count < 0 || count > height_ - given_)
    throw InternalError("stretched bitmap: rows past the image");
  const std::size_t width = static_cast<std::size_t>(width_);
  const std::size_t row_bytes = static_cast<std::size_t>(result_.Width()) * sizeof(TPixel);
  for (std::int32_t i = 0; i < count; ++i) {
    stretcher_.Push(rows + static_cast<std::size_t>(i) * width,
                    [this, row_bytes](const TPixel* row, std::int32_t to) {
                      std::memcpy(result_.Row(to), row, row_bytes);
                    });
  }
  given_ += count;
}

TBitmap StretchedBitmap::Take() {
  if (!started_ || given_ != height_) throw InternalError("rows missing from a stretched bitmap");
  given_ = 0;
  started_ = false;
  return std::move(result_);
}

}  // namespace qim

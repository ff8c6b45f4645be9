#include "raster/stretch.h"

#include <cassert>
#include <cstring>
#include <span>
#include <vector>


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

std::uint8_t Weighted(std::uint32_t f0, std::uint32_t k0, std::uint32_t f1, std::uint32_t k1,
                      std::uint32_t total) {
  return static_cast<std::uint8_t>((f0 * k0 + f1 * k1 + total / 2) / total);
}

// Colours are weighted by alpha so that a nearly transparent pixel lends its
// colour no more than its coverage.
TPixel Mix(const TPixel& p0, const TPixel& p1, std::uint32_t w0, std::uint32_t w1) {
  const std::uint32_t n = w0 + w1;
  const std::uint32_t a = w0 * p0.A + w1 * p1.A;
  if (a == 0) return {0, 0, 0, 0};
  if (a == 255 * n) {
    return {Weighted(w0, p0.B, w1, p1.B, n), Weighted(w0, p0.G, w1, p1.G, n),
            Weighted(w0, p0.R, w1, p1.R, n), 255};
  }
  const std::uint32_t f0 = w0 * p0.A;
  const std::uint32_t f1 = w1 * p1.A;
  return {Weighted(f0, p0.B, f1, p1.B, a), Weighted(f0, p0.G, f1, p1.G, a),
          Weighted(f0, p0.R, f1, p1.R, a), static_cast<std::uint8_t>(a / n)};
}

TPixel Apply(Blend blend, const TPixel& p0, const TPixel& p1) {
  switch (blend) {
    case Blend::kFirst:
      return p0;
    case Blend::kEven:
      return Mix(p0, p1, 1, 1);
    case Blend::kMoreFirst:
      return Mix(p0, p1, 3, 1);
    case Blend::kMoreSecond:
      return Mix(p0, p1, 1, 3);
  }
  return p0;
}

struct ColumnPlan {
  std::int32_t first;
  std::int32_t second;
  Blend blend;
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
    plan[static_cast<std::size_t>(x)] = {sample.first, sample.second, axis.Next(sample, state)};
  }
  return plan;
}

void StretchRow(const TPixel* source, std::span<const ColumnPlan> columns, TPixel* dest) {
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const ColumnPlan& c = columns[x];
    dest[x] = Apply(c.blend, source[c.first], source[c.second]);
  }
}

void StretchRowPair(const TPixel* first, const TPixel* second, Blend vertical,
                    std::span<const ColumnPlan> columns, TPixel* dest) {
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const ColumnPlan& c = columns[x];
    const TPixel upper = Apply(c.blend, first[c.first], first[c.second]);
    const TPixel lower = Apply(c.blend, second[c.first], second[c.second]);
    dest[x] = Apply(vertical, upper, lower);
  }
}

}  // namespace

TBitmap StretchTo(const TBitmap& source, std::int32_t new_width, std::int32_t new_height) {
  if (new_width == source.Width() && new_height == source.Height()) return source.Clone();
  TBitmap result = NewBlankBitmap(new_width, new_height);
  if (new_width <= 0 || new_height <= 0 || source.Empty()) return result;

  const Axis horizontal(source.Width(), new_width);
  const Axis vertical(source.Height(), new_height);
  const std::vector<ColumnPlan> columns = PlanColumns(horizontal, new_width);
  const std::size_t row_bytes = static_cast<std::size_t>(new_width) * sizeof(TPixel);

  // Rows go top to bottom: the vertical state links each row to the last.
  AxisState vertical_state = AxisState::kNone;
  Sample previous{-1, -1, 0};
  for (std::int32_t y = 0; y < new_height; ++y) {
    const Sample rows = vertical.At(y);
    TPixel* dest = result.Row(y);
    if (!vertical.Smooth() && rows.first == previous.first && rows.second == previous.second) {
      std::memcpy(dest, result.Row(y - 1), row_bytes);
    } else {
      const Blend blend = vertical.Next(rows, vertical_state);
      if (blend == Blend::kFirst) {
        StretchRow(source.Row(rows.first), columns, dest);
      } else {
        StretchRowPair(source.Row(rows.first), source.Row(rows.second), blend, columns, dest);
      }
    }
    previous = rows;
  }
  return result;
}

}  // namespace qim

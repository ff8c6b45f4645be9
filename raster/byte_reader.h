/*
 * Walks a borrowed byte span with a single cursor that the fixed-width reads, take, skip and seek
 * all move. Reads go through need() before touching data or cursor, so one that throws leaves the
 * position where it was. The signed reads reuse the unsigned ones.
 */
#pragma once
// The one bounded reader every decoder reads through: any read past the end
// throws RasterError(Truncated, "truncated") instead of returning garbage.
#include <cstddef>
#include <cstdint>
#include <span>

#include "raster/raster_error.h"

namespace qim {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::span<const std::uint8_t> data() const { return data_; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  // Absolute, and may go backwards. A position equal to the size is allowed and leaves the reader
  // at its end.
  void seek(std::uint64_t pos) {
    if (pos > data_.size()) throw RasterError(FailureKind::Truncated, "truncated");
    pos_ = static_cast<std::size_t>(pos);
  }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += static_cast<std::size_t>(n);
  }
  // Returns a view into the caller's buffer, not a copy, so it is valid only as long as that
  // buffer.
  [[nodiscard]] std::span<const std::uint8_t> take(std::uint64_t n) {
    need(n);
    auto s = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  [[nodiscard]] std::uint8_t u8() {
    need(1);
    return data_[pos_++];
  }
  [[nodiscard]] std::uint16_t u16le() {
    need(2);
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  [[nodiscard]] std::uint16_t u16be() {
    need(2);
    std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  [[nodiscard]] std::uint32_t u32le() {
    need(4);
    // Each byte is widened before its shift: a uint8_t would promote to int, where << 24 can reach
    // the sign bit. Bytes 78 56 34 12 give 0x12345678.
    std::uint32_t v = std::uint32_t{data_[pos_]} | (std::uint32_t{data_[pos_ + 1]} << 8) |
                      (std::uint32_t{data_[pos_ + 2]} << 16) |
                      (std::uint32_t{data_[pos_ + 3]} << 24);
    pos_ += 4;
    return v;
  }
  [[nodiscard]] std::uint32_t u32be() {
    need(4);
    std::uint32_t v = (std::uint32_t{data_[pos_]} << 24) |
                      (std::uint32_t{data_[pos_ + 1]} << 16) |
                      (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  std::int16_t i16le() { return static_cast<std::int16_t>(u16le()); }
  // Keeps the bit pattern, so 0xFFFFFFFE becomes -2.
  std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }
  std::int32_t i32be() { return static_cast<std::int32_t>(u32be()); }

 private:
  // Compares with what is left instead of adding n to pos_, which could wrap for a huge n. Passing
  // also proves that n fits size_t, so callers narrow it only afterwards.
  void need(std::uint64_t n) const {
    if (n > remaining()) throw RasterError(FailureKind::Truncated, "truncated");
  }

  std::span<const std::uint8_t> data_;
  // Stays at or below data_.size(); otherwise the subtraction in remaining() would wrap and need()
  // would let reads through.
  std::size_t pos_ = 0;
};

}  // namespace qim

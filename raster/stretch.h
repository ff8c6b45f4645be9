#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "raster/bitmap.h"
#include "raster/pipeline/row_sink.h"

namespace qim {

// A resized copy made without a filter kernel: each result pixel comes from
// at most two source pixels per axis, copied or mixed with fixed weights.
// A zero or negative size gives an empty bitmap.
[[nodiscard]] TBitmap StretchTo(const TBitmap& source, std::int32_t new_width,
                                std::int32_t new_height);

// The same stretch for an image whose rows arrive top to bottom. A result
// row mixes at most two source rows, and the rows the results sample never
// go back up, so no more than two source rows are ever kept, each stretched
// across once; rows that no result samples cost nothing. After
// construction nothing is allocated.
class RowStretcher {
 public:
  // Every side at least 1. Fails with std::bad_alloc when the rows it
  // needs cannot be had.
  RowStretcher(std::int32_t width, std::int32_t height, std::int32_t new_width,
               std::int32_t new_height);
  ~RowStretcher();
  RowStretcher(RowStretcher&&) noexcept;
  RowStretcher& operator=(RowStretcher&&) noexcept;

  // Takes the next source row (`width` pixels, read before Push returns)
  // and calls emit(const TPixel* row, std::int32_t y) for every result row
  // it makes known: new_width pixels each, y counting up from 0, each row
  // readable only until emit returns. Once every source row has come,
  // every result row has been emitted. A row beyond the height fails with
  // InternalError.
  template <typename Emit>
  void Push(const TPixel* source_row, Emit&& emit) {
    Take(source_row);
    while (const TPixel* row = NextKnownRow()) emit(row, next_y_ - 1);
  }

  // How many stretched source rows are held for results still to come.
  [[nodiscard]] std::int32_t KeptRows() const;
  // How many source rows have been stretched across so far.
  [[nodiscard]] std::int64_t StretchedRows() const;

 private:
  struct State;

  void Take(const TPixel* source_row);
  // The next result row if the rows taken so far make it known, else null;
  // counts it in next_y_.
  const TPixel* NextKnownRow();

  std::unique_ptr<State> state_;
  std::int32_t next_y_ = 0;
};

// An image stretched as a decoder hands over its rows: only the result and
// one batch of source rows are ever held, never the image itself, so that a
// large image shrunk to a small size costs about the small one. The result
// is StretchTo's for the same image and size.
class StretchedBitmap final : public RowSink {
 public:
  // For an image of width x height stretched to new_width x new_height,
  // every side at least 1 (else InternalError). The result and every row
  // the stretch needs are allocated here: when they cannot be, it fails
  // with RasterError or std::bad_alloc before any row has come.
  StretchedBitmap(std::int32_t width, std::int32_t height, std::int32_t new_width,
                  std::int32_t new_height);

  // InternalError for any other size than the one given at construction.
  void Start(std::int32_t width, std::int32_t height) override;
  RowBatch Buffer() override;
  void Commit(std::int32_t rows) override;
  // A whole image is stretched from its own rows, with no copy.
  bool Adopt(TBitmap& whole) override;

  // The stretched image; InternalError unless every row has come.
  [[nodiscard]] TBitmap Take();

 private:
  void Stretch(const TPixel* rows, std::int32_t count);

  std::int32_t width_;
  std::int32_t height_;
  TBitmap result_;
  RowStretcher stretcher_;
  std::vector<TPixel> batch_;
  std::int32_t batch_rows_;
  std::int32_t given_ = 0;
  bool started_ = false;
};

}  // namespace qim

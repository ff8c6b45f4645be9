// The two-thread sink against the one-thread sink it stands in for: the
// same batches in the same order, and no hang or thread left behind in any
// order of failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raster/pipeline/decode_pass.h"
#include "raster/pipeline/overlapped_rows.h"
#include "raster/raster_error.h"
#include "raster/pipeline/row_sink.h"

namespace qim {
namespace {

using std::chrono::microseconds;

// A different value in every channel of every position near each other, so
// that a row taken twice, skipped or out of order changes the bytes.
TPixel PatternAt(std::int32_t x, std::int32_t y) {
  return {static_cast<std::uint8_t>(x * 7 + y * 13), static_cast<std::uint8_t>((x ^ y) * 3 + 1),
          static_cast<std::uint8_t>(y * 5 + (x >> 8)), static_cast<std::uint8_t>(x + y * 31)};
}

// What a consumer was given: the size, how many rows came in each call and
// every byte of them.
struct Seen {
  std::int32_t width = 0, height = 0;
  std::vector<std::int32_t> batches;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class RecordingConsumer final : public RowConsumer {
 public:
  microseconds delay{0};           // per batch: a slow consumer
  int throw_at = -1;               // the call, from 0, that throws
  std::function<void()> on_first;  // run inside the first Consume
  bool idle = false;               // what Idle says

  void Begin(std::int32_t width, std::int32_t height) override {
    seen.width = width;
    seen.height = height;
    begin_thread = std::this_thread::get_id();
  }

  void Consume(TPixel* rows, std::int32_t count) override {
    consume_threads.insert(std::this_thread::get_id());
    if (seen.batches.empty() && on_first) on_first();
    if (calls++ == throw_at)
      throw RasterError(FailureKind::InputOutput, "consumer failed");
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    seen.batches.push_back(count);
    const std::size_t n = static_cast<std::size_t>(count) * static_cast<std::size_t>(seen.width) * 4;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows);
    seen.bytes.insert(seen.bytes.end(), bytes, bytes + n);
    // The rows are the consumer's to change; a slot given back to the
    // decoder too early, or read again, shows this fill.
    std::memset(static_cast<void*>(rows), 0x5A, n);
  }

  [[nodiscard]] bool Idle() const noexcept override { return idle; }

  int calls = 0;
  Seen seen;
  std::thread::id begin_thread;
  std::set<std::thread::id> consume_threads;
};

// A decoder: the pattern's rows into whatever room the sink gives,
// committing at most `commit_at_most` rows at a time (0: all it was given),
// pausing `delay` per batch, and stopping after `stop_after` rows.
struct FakeDecoder {
  std::int32_t width = 1, height = 1;
  std::int32_t commit_at_most = 0;
  microseconds delay{0};
  std::int32_t stop_after = -1;

  // The rows it committed.
  std::int32_t Run(RowSink& sink) const {
    sink.Start(width, height);
    std::int32_t y = 0;
    const std::int32_t last = stop_after >= 0 ? std::min(stop_after, height) : height;
    while (y < last) {
      const RowBatch room = sink.Buffer();
      std::int32_t rows = std::min(room.rows, last - y);
      if (commit_at_most > 0) rows = std::min(rows, commit_at_most);
      for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t x = 0; x < width; ++x)
          room.pixels[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)] = PatternAt(x, y + r);
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      sink.Commit(rows);
      y += rows;
    }
    return y;
  }
};

// The bytes of `rows` rows of the decoder's image.
std::size_t RowsOf(const FakeDecoder& decoder, std::int32_t rows) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(decoder.width) * sizeof(TPixel);
}

Seen WithBatchedRows(const FakeDecoder& decoder, std::int32_t batch_rows) {
  RecordingConsumer consumer;
  BatchedRows sink(consumer, RowsOf(decoder, batch_rows));
  decoder.Run(sink);
  return consumer.seen;
}

struct Case {
  std::int32_t width, height, batch_rows;
  int slots;
  std::int32_t commit_at_most;
};

class OverlappedRowsSameAsBatched : public testing::TestWithParam<Case> {};

TEST_P(OverlappedRowsSameAsBatched, GivesTheConsumerTheSameBatches) {
  const Case c = GetParam();
  const FakeDecoder decoder{c.width, c.height, c.commit_at_most};
  RecordingConsumer consumer;
  OverlappedRows sink(consumer, RowsOf(decoder, c.batch_rows), c.slots);
  decoder.Run(sink);
  sink.Finish();

  const Seen expected = WithBatchedRows(decoder, c.batch_rows);
  EXPECT_EQ(consumer.seen.batches, expected.batches);
  EXPECT_TRUE(consumer.seen == expected);
  EXPECT_EQ(consumer.begin_thread, std::this_thread::get_id());
  ASSERT_EQ(consumer.consume_threads.size(), 1u);
  EXPECT_NE(*consumer.consume_threads.begin(), std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OverlappedRowsSameAsBatched,
    testing::Values(Case{1, 1, 16, 4, 0}, Case{1, 1, 1, 1, 0}, Case{3, 17, 1, 4, 0},
                    Case{3, 17, 16, 4, 0}, Case{5, 33, 4, 2, 0}, Case{640, 479, 16, 4, 0},
                    Case{257, 101, 7, 3, 0}, Case{64, 97, 16, 1, 0},
                    // decoders that commit less than the room they were given
                    Case{31, 50, 16, 4, 1}, Case{31, 50, 16, 2, 5}, Case{200, 63, 8, 4, 3}),
    [](const testing::TestParamInfo<Case>& param) {
      const Case& c = param.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + "_rows" +
             std::to_string(c.batch_rows) + "_slots" + std::to_string(c.slots) + "_commit" +
             std::to_string(c.commit_at_most);
    });

// A batch is sized by its bytes (256 KiB, 65536 pixels), not its rows: a
// narrow image hands over as seldom as a square one, a wide one a row at a
// time, on one thread and on two alike.
TEST(OverlappedRows, SizesBatchesByBytesWhateverTheShape) {
  struct Shape {
    std::int32_t width, height;
    std::vector<std::int32_t> batches;
  };
  const Shape shapes[] = {
      {1, 200000, {65536, 65536, 65536, 3392}},
      {4, 40000, {16384, 16384, 7232}},
      {4096, 40, {16, 16, 8}},
      {65500, 3, {1, 1, 1}},
      {3, 10, {10}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
    const FakeDecoder decoder{shape.width, shape.height};
    RecordingConsumer one;
    BatchedRows batched(one);
    decoder.Run(batched);
    EXPECT_EQ(one.seen.batches, shape.batches);
    RecordingConsumer two;
    OverlappedRows sink(two);
    decoder.Run(sink);
    sink.Finish();
    EXPECT_TRUE(two.seen == one.seen);
  }
}

// A consumer that has nothing left to do once it has begun gets no thread:
// every batch is consumed on the decoder's own, the same as on two.
TEST(OverlappedRows, AnIdleConsumerGetsNoThread) {
  const FakeDecoder decoder{5, 33};
  RecordingConsumer consumer;
  consumer.idle = true;
  OverlappedRows sink(consumer, RowsOf(decoder, 4), 4);
  decoder.Run(sink);
  sink.Finish();
  EXPECT_FALSE(sink.OnTwoThreads());
  EXPECT_EQ(consumer.consume_threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_TRUE(consumer.seen == WithBatchedRows(decoder, 4));
}

// Sleeping on either side takes the slow way of every hand-over: the side
// that waits goes to sleep and must be woken.
TEST(OverlappedRows, SlowConsumerOrSlowDecoderChangesNothing) {
  for (const bool slow_consumer : {true, false}) {
    SCOPED_TRACE(slow_consumer ? "slow consumer" : "slow decoder");
    FakeDecoder decoder{37, 45};
    RecordingConsumer consumer;
    (slow_consumer ? consumer.delay : decoder.delay) = microseconds(300);
    OverlappedRows sink(consumer, RowsOf(decoder, 2), 2);
    decoder.Run(sink);
    sink.Finish();
    EXPECT_TRUE(consumer.seen == WithBatchedRows(decoder, 2));
  }
}

// A row a batch through one or two slots, with neither side slow: tens of
// thousands of hand-overs in which each side keeps catching the other
// waiting, so that a wake-up lost once in many thousands hangs here.
TEST(OverlappedRows, ManyHandOversThroughAFewSlots) {
  for (const int slots : {1, 2}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    const FakeDecoder decoder{1, 20000};
    RecordingConsumer consumer;
    OverlappedRows sink(consumer, RowsOf(decoder, 1), slots);
    decoder.Run(sink);
    sink.Finish();
    EXPECT_TRUE(sink.OnTwoThreads());
    EXPECT_TRUE(consumer.seen == WithBatchedRows(decoder, 1));
  }
}

// The consumer fails at call k: the decoder still runs to its end with
// nothing consuming, and Finish gives the consumer's failure.
TEST(OverlappedRows, FinishRethrowsWhatTheConsumerThrew) {
  for (const int slots : {1, 4}) {
    for (const int k : {0, 3, 9}) {  // first, middle, last of 10 batches
      SCOPED_TRACE("slots " + std::to_string(slots) + ", throws at " + std::to_string(k));
      const FakeDecoder decoder{9, 20};
      RecordingConsumer consumer;
      consumer.throw_at = k;
      OverlappedRows sink(consumer, RowsOf(decoder, 2), slots);
      EXPECT_EQ(decoder.Run(sink), 20);
      try {
        sink.Finish();
        ADD_FAILURE() << "Finish did not throw";
      } catch (const RasterError& e) {
        EXPECT_EQ(e.kind(), FailureKind::InputOutput);
        EXPECT_STREQ(e.reason(), "consumer failed");
      }
      EXPECT_EQ(consumer.seen.batches.size(), static_cast<std::size_t>(k));
    }
  }
}

// The decoder fails half-way: whether the owner abandons the sink or just
// lets it go, the consumer thread ends having seen no more than was
// committed, each batch whole.
TEST(OverlappedRows, ADecoderThatStopsHalfWayLeavesNothingRunning) {
  for (const bool call_abandon : {true, false}) {
    SCOPED_TRACE(call_abandon ? "Abandon" : "destructor");
    const FakeDecoder decoder{13, 40, 0, microseconds(0), 19};
    RecordingConsumer consumer;
    {
      OverlappedRows sink(consumer, RowsOf(decoder, 4), 2);
      EXPECT_EQ(decoder.Run(sink), 19);
      if (call_abandon) sink.Abandon();
    }
    const Seen full = WithBatchedRows(decoder, 4);
    ASSERT_LE(consumer.seen.bytes.size(), full.bytes.size());
    EXPECT_TRUE(std::equal(consumer.seen.bytes.begin(), consumer.seen.bytes.end(),
                           full.bytes.begin()));
  }
}

// Rows still waiting in the ring when the sink is abandoned are never
// consumed: the consumer is held inside its first batch until well after
// Abandon was called, with three more batches behind it.
TEST(OverlappedRows, AbandonConsumesNoMoreBatches) {
  const FakeDecoder decoder{8, 16, 0, microseconds(0), 16};
  RecordingConsumer consumer;
  std::atomic<bool> inside{false};
  consumer.on_first = [&inside] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  OverlappedRows sink(consumer, RowsOf(decoder, 4), 4);
  decoder.Run(sink);
  while (!inside) std::this_thread::yield();
  sink.Abandon();
  EXPECT_EQ(consumer.seen.batches, (std::vector<std::int32_t>{4}));
}

// Finish after a decoder that returned early must neither hang nor pass.
TEST(OverlappedRows, FinishReportsMissingRows) {
  const FakeDecoder decoder{6, 10, 0, microseconds(0), 7};
  RecordingConsumer consumer;
  OverlappedRows sink(consumer, RowsOf(decoder, 3), 2);
  decoder.Run(sink);
  EXPECT_THROW(sink.Finish(), InternalError);
}

// Many short jobs in a row, ended every way: each starts and joins its
// thread, and under the sanitizers a leak or a race shows.
TEST(OverlappedRows, ManyTinyImages) {
  for (int i = 0; i < 1000; ++i) {
    const FakeDecoder decoder{1 + i % 5, 1 + i % 7, i % 3, microseconds(0),
                              i % 11 == 0 ? (i % 7) / 2 : -1};
    RecordingConsumer consumer;
    consumer.throw_at = i % 13 == 0 ? 0 : -1;
    OverlappedRows sink(consumer, RowsOf(decoder, 1 + i % 4), 1 + i % 3);
    decoder.Run(sink);
    if (i % 17 == 0) continue;  // the destructor stops it
    if (decoder.stop_after >= 0) {
      sink.Abandon();
      continue;
    }
    if (consumer.throw_at >= 0) {
      EXPECT_THROW(sink.Finish(), RasterError) << i;
      continue;
    }
    sink.Finish();
    ASSERT_TRUE(consumer.seen == WithBatchedRows(decoder, 1 + i % 4)) << i;
  }
}

TEST(OverlapPays, OnlyWhereTheTuningLetsItAndForLargeImages) {
  Tuning tuning;
  EXPECT_FALSE(OverlapPays(tuning, 4000, 3000));
  tuning.overlap = true;
  EXPECT_TRUE(OverlapPays(tuning, 4000, 3000));
  EXPECT_TRUE(OverlapPays(tuning, 1, static_cast<std::int32_t>(kHelperPixels)));
  EXPECT_FALSE(OverlapPays(tuning, 1, static_cast<std::int32_t>(kHelperPixels - 1)));
  EXPECT_FALSE(OverlapPays(tuning, 16, 16));
  tuning.helper_from_pixels = 0;
  EXPECT_TRUE(OverlapPays(tuning, 16, 16));
}

}  // namespace
}  // namespace qim

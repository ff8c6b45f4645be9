// Where a second thread starts to pay: a JPEG decoded row batch by row
// batch with libjpeg into a sink whose consumer encodes the rows again at
// quality 85 into memory, the shape of a watermark job without the mark.
// One thread (BatchedRows) against two (OverlappedRows), each job timed
// whole, thread start included; the median of several runs per size.
// Both ways must give the same bytes. Usage: overlap [RUNS]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <jpeglib.h>

#include "raster/pipeline/decode_pass.h"
#include "raster/pipeline/overlapped_rows.h"
#include "raster/pipeline/row_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Owns the buffer that libjpeg allocates with malloc when jpeg_mem_dest is given a null pointer
// and zero size, which is why it is released with free. Copying is off because two owners would
// free the same buffer twice. The fields are complete only after jpeg_finish_compress.
struct MemoryBlock {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  MemoryBlock() = default;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock() { std::free(data); }
};

// Call Begin once, then Write until the full height has been passed in. The object can't be copied
// because c_.err points at its own err_.
class Compressor {
 public:
  Compressor() {
    // The handler comes first because jpeg_create_compress already reports errors through it. The
    // standard one ends the process on a fatal error, so the methods here return no status.
    c_.err = jpeg_std_error(&err_);
    jpeg_create_compress(&c_);
  }
  ~Compressor() { jpeg_destroy_compress(&c_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Begin(std::int32_t width, std::int32_t height, J_COLOR_SPACE space, int components,
             int quality, MemoryBlock& out) {
    // libjpeg keeps these two addresses and writes to them when it finishes, so `out` must stay in
    // place and outlive the encoding.
    jpeg_mem_dest(&c_, &out.data, &out.size);
    c_.image_width = static_cast<JDIMENSION>(width);
    c_.image_height = static_cast<JDIMENSION>(height);
    c_.input_components = components;
    c_.in_color_space = space;
    // The defaults depend on in_color_space, so that is set above; they also reset the quality, so
    // jpeg_set_quality has to follow.
    jpeg_set_defaults(&c_);
    jpeg_set_quality(&c_, quality, TRUE);
    jpeg_start_compress(&c_, TRUE);
  }
  // Takes `count` rows, top to bottom, `stride` bytes apart. The call that supplies the last row
  // also finishes the stream, so the caller needs no separate end call and must not write again.
  void Write(unsigned char* rows, std::size_t stride, std::int32_t count) {
    std::vector<JSAMPROW> pointers(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = rows + i * stride;
    jpeg_write_scanlines(&c_, pointers.data(), static_cast<JDIMENSION>(count));
    if (c_.next_scanline == c_.image_height) jpeg_finish_compress(&c_);
  }

 private:
  jpeg_compress_struct c_{};
  jpeg_error_mgr err_{};
};

// A photo-like origin: smooth light with grain, so that both codecs do the
// work a camera picture gives them.
std::vector<unsigned char> MakeOrigin(std::int32_t width, std::int32_t height) {
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  std::vector<unsigned char> rgb(stride * static_cast<std::size_t>(height));
  std::uint32_t noise = 12345;
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so grain runs from -8 to 7. The fixed seed makes the image
      // the same on every run.
      const int grain = static_cast<int>(noise >> 28) - 8;
      unsigned char* p = rgb.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
      p[0] = static_cast<unsigned char>(std::clamp(x * 255 / width + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(y * 255 / height + grain, 0, 255));
      // The XOR pattern stays within 64 to 191 before grain: x = 5, y = 3 gives 6 + 64 = 70.
      p[2] = static_cast<unsigned char>(std::clamp(((x ^ y) & 127) + 64 + grain, 0, 255));
    }
  MemoryBlock out;
  Compressor c;
  c.Begin(width, height, JCS_RGB, 3, 90, out);
  c.Write(rgb.data(), stride, height);
  return {out.data, out.data + out.size};
}

class EncodingConsumer final : public qim::RowConsumer {
 public:
  void Begin(std::int32_t width, std::int32_t height) override {
    stride_ = static_cast<std::size_t>(width) * sizeof(qim::TPixel);
    // BGRX makes libjpeg skip the fourth byte of each pixel, so alpha has no effect on the output.
    encoder_.Begin(width, height, JCS_EXT_BGRX, 4, 85, out_);
  }
  void Consume(qim::TPixel* rows, std::int32_t count) override {
    encoder_.Write(reinterpret_cast<unsigned char*>(rows), stride_, count);
  }
  // Copies the JPEG out; valid once Consume has received the last row.
  std::vector<unsigned char> Bytes() const { return {out_.data, out_.data + out_.size}; }

 private:
  MemoryBlock out_;  // declared first: the encoder writes into it until it goes
  Compressor encoder_;
  std::size_t stride_ = 0;
};

// Drives the sink in a fixed order: Start once with the size, then Buffer and Commit in turn until
// the image ends.
void DecodeInto(const std::vector<unsigned char>& jpeg, qim::RowSink& sink) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  // Must sit between the two calls around it: reading the header sets a default colour space, and
  // starting fixes the choice.
  d.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&d);
  const auto width = static_cast<std::int32_t>(d.output_width);
  sink.Start(width, static_cast<std::int32_t>(d.output_height));
  std::vector<JSAMPROW> pointers;
  while (d.output_scanline < d.output_height) {
    const qim::RowBatch room = sink.Buffer();
    // Rebuilt for each batch, since both the address and the row count come from the sink.
    pointers.resize(static_cast<std::size_t>(room.rows));
    for (std::size_t i = 0; i < pointers.size(); ++i)
      pointers[i] = reinterpret_cast<JSAMPROW>(room.pixels + i * static_cast<std::size_t>(width));
    std::int32_t filled = 0;
    // jpeg_read_scanlines may return fewer rows than asked for, so it is called until the batch is
    // full or the image ends. With room for 64 rows and a height of 600, the last batch commits
    // 24.
    while (filled < room.rows && d.output_scanline < d.output_height)
      filled += static_cast<std::int32_t>(jpeg_read_scanlines(
          &d, pointers.data() + filled, static_cast<JDIMENSION>(room.rows - filled)));
    sink.Commit(filled);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

struct Run {
  double seconds = 0;      // wall clock
  double cpu_seconds = 0;  // every thread of the process
  std::vector<unsigned char> bytes;
};

// Sums the time of all threads, so a difference between two readings can exceed the wall time when
// two threads work at once.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename Sink>
Run Timed(const std::vector<unsigned char>& jpeg) {
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  // Declared outside the block so that it outlives the sink that feeds it and can still be read
  // afterwards.
  EncodingConsumer consumer;
  {
    Sink sink(consumer);
    DecodeInto(jpeg, sink);
    // The branch is dropped at compile time for other sinks, so they need no Finish. The closing
    // brace then destroys the sink before the clock is read, which puts its teardown in the
    // measured time.
    if constexpr (std::is_same_v<Sink, qim::OverlappedRows>) sink.Finish();
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  // Braced values are evaluated left to right, so the CPU clock is read before Bytes makes its
  // copy.
  return {took.count(), ProcessCpuSeconds() - cpu, consumer.Bytes()};
}

Run OneThread(const std::vector<unsigned char>& jpeg) { return Timed<qim::BatchedRows>(jpeg); }
Run TwoThreads(const std::vector<unsigned char>& jpeg) { return Timed<qim::OverlappedRows>(jpeg); }

// Takes a copy because it sorts, and needs at least one value. Four values give the mean of the
// second and third.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which is raised to one run so that Median never
  // gets an empty list.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  struct Size {
    std::int32_t width, height;
  };
  const Size sizes[] = {{384, 256},   {640, 480},   {800, 600},   {1152, 864},
                        {1632, 1224}, {2304, 1728}, {3264, 2448}, {4096, 4096}};
  std::printf("%7s %11s %10s %10s %8s %10s %10s %12s\n", "Mpixel", "size", "1 thread",
              "2 threads", "speed-up", "cpu 1", "cpu 2", "OverlapPays");
  for (const Size& s : sizes) {
    const std::vector<unsigned char> jpeg = MakeOrigin(s.width, s.height);
    const std::vector<unsigned char> reference = OneThread(jpeg).bytes;  // also the warm-up
    if (TwoThreads(jpeg).bytes != reference) {
      std::fprintf(stderr, "the two ways gave different bytes at %dx%d\n", s.width, s.height);
      return 1;
    }
    // More runs for the small sizes, whose times scatter more.
    const int n = s.width * s.height < 1000000 ? runs * 5 : runs;
    // With the default of 9 runs, the four sizes up to 1152x864 (995328 pixels) collect 45 samples
    // each, the larger ones 9.
    std::vector<double> one, two, cpu_one, cpu_two;
    for (int i = 0; i < n; ++i) {  // interleaved, so that drift hits both
      const Run a = OneThread(jpeg);
      const Run b = TwoThreads(jpeg);
      one.push_back(a.seconds);
      two.push_back(b.seconds);
      cpu_one.push_back(a.cpu_seconds);
      cpu_two.push_back(b.cpu_seconds);
    }
    const double m1 = Median(one), m2 = Median(two);
    // A speed-up above 1 means two threads won: 10 ms against 8 ms prints 1.25x. The last column
    // shows what OverlapPays answers for this size, to be held against the measured ratio.
    std::printf("%7.2f %5dx%-5d %8.2fms %8.2fms %7.2fx %8.2fms %8.2fms %12s\n",
                s.width * double(s.height) / 1e6, s.width, s.height, m1 * 1e3, m2 * 1e3, m1 / m2,
                Median(cpu_one) * 1e3, Median(cpu_two) * 1e3,
                qim::OverlapPays(qim::TuningForThisMachine(), s.width, s.height) ? "yes" : "no");
  }
  return 0;
}

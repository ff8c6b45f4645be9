/*
 * Builds decoder test cases and checks the decoder against them. A case pairs an input, held as a
 * fixture path or literal bytes plus edits, with either an expected image or an expected refusal.
 * The builders only record what is wanted; fixtures and reference images are read when a check
 * runs, through InputBytes and Resolved. ExpectOutcome picks the check from the kind of
 * expectation, and both checks pass the edited bytes to DecodeImageData. Decoded pixels then go
 * through PixelsMatch, and failures through FailsWith.
 */
#include "tests/format_cases.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "raster/codecs/image_file.h"
#include "tests/test_support.h"

namespace qim::test {

namespace fs = std::filesystem;

Input FromFixture(const std::string& relative, std::vector<Patch> patches) {
  Input input;
  input.file_name = fs::path(relative).filename().string();
  input.fixture = relative;
  input.patches = std::move(patches);
  return input;
}

Input FromBytes(const std::string& file_name, Data bytes, std::vector<Patch> patches) {
  Input input;
  input.file_name = file_name;
  input.bytes = std::move(bytes);
  input.patches = std::move(patches);
  return input;
}

Input Cut(Input input, std::size_t keep) {
  input.keep = keep;
  return input;
}

Input WithLimit(Input input, std::uint64_t max_pixels) {
  input.limits = Limits{max_pixels};
  return input;
}

// Changes only the name handed to the decoder; the fixture path and bytes stay, so the same data
// can be decoded under another extension.
Input LoadedAs(Input input, const std::string& file_name) {
  input.file_name = file_name;
  return input;
}

// Patches go in before the cut, so their offsets count from the start of the whole input. A
// mistake in the case itself throws std::logic_error, which the checks don't catch as a decoding
// failure.
Data InputBytes(const Input& input) {
  Data data = input.fixture.empty() ? input.bytes : ReadFile(Fixture(input.fixture));
  for (const Patch& p : input.patches) {
    // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, a 2-byte
    // patch fits at offset 8 but throws at 9.
    if (p.offset > data.size() || p.bytes.size() > data.size() - p.offset)
      throw std::logic_error("patch past the end of the input");
    std::copy(p.bytes.begin(), p.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }
  if (input.keep != SIZE_MAX) {
    // SIZE_MAX stands for no cut. A cut at or past the end would leave the input whole and test
    // nothing, so it is rejected.
    if (input.keep >= data.size()) throw std::logic_error("a cut that keeps the whole input");
    data.resize(input.keep);
  }
  return data;
}

namespace {

Data ReadGzip(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path.string());
  Data out;
  std::uint8_t buf[16384];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  gzclose(f);
  // The loop ends with n at 0 for the end of the data or negative for an error; the file is closed
  // before either is acted on.
  if (n < 0) throw std::runtime_error("cannot inflate " + path.string());
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Turns samples stored red first into pixels built blue first, so the three samples 10, 20, 30
// become TPixel{30, 20, 10, 255}. Three-channel data gets an opaque alpha. A trailing partial
// pixel is dropped: 8 samples at 3 channels give 2 pixels.
std::vector<TPixel> FromSamples(const Data& samples, int channel_count) {
  const auto channels = static_cast<std::size_t>(channel_count);
  std::vector<TPixel> pixels;
  pixels.reserve(samples.size() / channels);
  for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
    const std::uint8_t* s = &samples[i];
    pixels.push_back(channels == 4 ? TPixel{s[2], s[1], s[0], s[3]}
                                   : TPixel{s[2], s[1], s[0], 255});
  }
  return pixels;
}

Image ReadPpmWithAlpha(const fs::path& ppm) {
  const NetpbmImage rgb = ReadNetpbm(ppm);
  if (rgb.channels != 3) throw std::runtime_error("not a PPM: " + ppm.string());
  Image image{rgb.width, rgb.height, FromSamples(rgb.samples, 3), {}, 0};
  fs::path alpha = ppm;
  // The alpha lives beside the colour file, as photo.alpha.pgm for photo.ppm. Without that file
  // the image stays opaque.
  alpha.replace_extension(".alpha.pgm");
  if (fs::exists(alpha)) {
    const NetpbmImage a = ReadNetpbm(alpha);
    if (a.samples.size() != image.pixels.size())
      throw std::runtime_error("alpha does not fit: " + alpha.string());
    for (std::size_t i = 0; i < a.samples.size(); ++i) image.pixels[i].A = a.samples[i];
  }
  return image;
}

// The colour under a fully transparent pixel carries no meaning, so expected images are brought to
// all zeros there. Only the expected side is cleared, which means the decoder has to deliver zeros
// itself, within the tolerance.
void Clear(std::vector<TPixel>& pixels) {
  for (TPixel& p : pixels)
    if (p.A == 0) p = TPixel{0, 0, 0, 0};
}

std::string Bgra(const TPixel& p) {
  std::ostringstream s;
  // The channels are widened to int because a stream would print 8-bit values as characters.
  s << "BGRA " << int{p.B} << "," << int{p.G} << "," << int{p.R} << "," << int{p.A};
  return s.str();
}

bool Near(std::uint8_t got, std::uint8_t want, int tolerance) {
  return std::abs(int{got} - int{want}) <= tolerance;
}

bool Near(const TPixel& got, const TPixel& want, int tolerance) {
  return Near(got.B, want.B, tolerance) && Near(got.G, want.G, tolerance) &&
         Near(got.R, want.R, tolerance) && Near(got.A, want.A, tolerance);
}

}  // namespace

Image Pixels(std::int32_t width, std::int32_t height, std::vector<TPixel> pixels) {
  return Image{width, height, std::move(pixels), {}, 0};
}

Image SizeOnly(std::int32_t width, std::int32_t height) {
  Image image{width, height, {}, {}, 0};
  image.size_only = true;
  return image;
}

Image RgbaBytes(std::int32_t width, std::int32_t height, const Data& rgba) {
  return Image{width, height, FromSamples(rgba, 4), {}, 0};
}

// Records only where the pixels are. A width or height of 0 accepts whatever size a .ppm reference
// states; the raw layouts hold no size and need the real one here.
Image Reference(const std::string& relative, std::int32_t width, std::int32_t height,
                int tolerance) {
  return Image{width, height, {}, relative, tolerance};
}

// An image without a reference comes back as it is. Otherwise the suffix selects the reader, and
// the size check afterwards matters for .ppm, since raw layouts take their size from the case.
Image Resolved(const Image& image) {
  if (image.reference.empty()) return image;
  const fs::path path = Fixture(image.reference);
  Image read;
  if (EndsWith(image.reference, ".ppm")) {
    read = ReadPpmWithAlpha(path);
  } else if (EndsWith(image.reference, ".rgba.gz")) {
    read = RgbaBytes(image.width, image.height, ReadGzip(path));
  } else if (EndsWith(image.reference, ".rgba")) {
    read = RgbaBytes(image.width, image.height, ReadFile(path));
  } else if (EndsWith(image.reference, ".rgb")) {
    read = Image{image.width, image.height, FromSamples(ReadFile(path), 3), {}, 0};
  } else {
    throw std::logic_error("unknown reference layout: " + image.reference);
  }
  if (image.width != 0 && read.width != image.width)
    throw std::logic_error("reference width differs from the case: " + image.reference);
  if (image.height != 0 && read.height != image.height)
    throw std::logic_error("reference height differs from the case: " + image.reference);
  // The readers set a tolerance of 0, so the one the case asked for has to be carried over.
  read.tolerance = image.tolerance;
  return read;
}

FormatCase Decodes(std::string name, Input input, Image image) {
  return FormatCase{std::move(name), std::move(input), std::move(image)};
}

FormatCase Refused(std::string name, Input input, FailureKind kind, std::string reason) {
  return FormatCase{std::move(name), std::move(input), Refusal{kind, std::move(reason)}};
}

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name << " (" << (c.input.fixture.empty() ? c.input.file_name : c.input.fixture);
  if (!c.input.patches.empty()) *os << ", " << c.input.patches.size() << " patches";
  if (c.input.keep != SIZE_MAX) *os << ", cut to " << c.input.keep;
  *os << ")";
}

void PrintTo(const Image& image, std::ostream* os) {
  *os << image.width << "x" << image.height;
  if (!image.reference.empty()) *os << " from " << image.reference;
}

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << refusal.kind << " \"" << refusal.reason << "\"";
}

::testing::AssertionResult PixelsMatch(const TBitmap& got, const Image& wanted) {
  const Image want = Resolved(wanted);
  if (got.Width() != want.width || got.Height() != want.height)
    return ::testing::AssertionFailure() << "size " << got.Width() << "x" << got.Height()
                                         << ", want " << want.width << "x" << want.height;
  // This must come before the pixel count is compared, because a size-only image has no pixels.
  if (want.size_only) return ::testing::AssertionSuccess();
  // Catches a raw reference of the wrong length before the loop below indexes into it.
  if (want.pixels.size() != got.PixelCount())
    return ::testing::AssertionFailure()
           << want.pixels.size() << " expected pixels for " << got.PixelCount();
  std::vector<TPixel> expected = want.pixels;
  Clear(expected);
  std::size_t differ = 0;
  std::ostringstream first;
  constexpr std::size_t kShown = 5;
  for (std::int32_t y = 0; y < got.Height(); ++y) {
    for (std::int32_t x = 0; x < got.Width(); ++x) {
      const TPixel& g = got.At(x, y);
      // Expected pixels lie row by row from the top: in an image 10 wide, (3, 2) is element 2 * 10
      // + 3 = 23.
      const TPixel& e =
          expected[static_cast<std::size_t>(y) * static_cast<std::size_t>(got.Width()) + static_cast<std::size_t>(x)];
      if (Near(g, e, want.tolerance)) continue;
      // Every mismatch is counted, but only the first five are described, which keeps the message
      // short when a whole image is wrong.
      if (differ++ < kShown)
        first << "\n  (" << x << ", " << y << "): got " << Bgra(g) << ", want " << Bgra(e);
    }
  }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << differ << " of " << got.PixelCount() << " pixels differ (tolerance " << want.tolerance
         << "), first:" << first.str();
}

::testing::AssertionResult FailsWith(const std::function<void()>& action, FailureKind kind,
                                     const std::string& reason) {
  try {
    action();
  } catch (const RasterError& e) {
    // Both the kind and the exact reason text must agree. Exceptions other than RasterError pass
    // through to the caller.
    if (e.kind() == kind && e.reason() == reason) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed as " << e.kind() << " \"" << e.reason()
                                         << "\", want " << kind << " \"" << reason << "\"";
  }
  return ::testing::AssertionFailure() << "did not fail, want " << kind << " \"" << reason << "\"";
}

LoadOutcome LoadOutcomeOf(const std::string& file_name, const Data& data, const Limits& limits) {
  try {
    (void)DecodeImageData(file_name, data, limits);
  } catch (const RasterError& e) {
    return LoadOutcome{false, e.kind(), e.reason()};
  }
  return LoadOutcome{true, {}, {}};
}

std::ostream& operator<<(std::ostream& os, const LoadOutcome& outcome) {
  if (outcome.loaded) return os << "loaded";
  return os << outcome.kind << " \"" << outcome.reason << "\"";
}

void ExpectDecodes(const FormatCase& c) {
  const Image* image = std::get_if<Image>(&c.expected);
  // ASSERT_NE and FAIL return from the function on failure, which is why these checks return void.
  ASSERT_NE(image, nullptr) << c.name << " expects a failure";
  const Data data = InputBytes(c.input);
  TBitmap got;
  try {
    got = DecodeImageData(c.input.file_name, data, c.input.limits);
  } catch (const RasterError& e) {
    FAIL() << "failed as " << e.kind() << " \"" << e.reason() << "\"";
  }
  EXPECT_TRUE(PixelsMatch(got, *image));
}

void ExpectRefused(const FormatCase& c) {
  const Refusal* refusal = std::get_if<Refusal>(&c.expected);
  ASSERT_NE(refusal, nullptr) << c.name << " expects an image";
  // Prepared outside the lambda so that only the decoding itself can supply the expected failure.
  const Data data = InputBytes(c.input);
  EXPECT_TRUE(FailsWith([&] { (void)DecodeImageData(c.input.file_name, data, c.input.limits); },
                        refusal->kind, refusal->reason));
}

void ExpectOutcome(const FormatCase& c) {
  if (std::holds_alternative<Image>(c.expected))
    ExpectDecodes(c);
  else
    ExpectRefused(c);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "a-b.png" becomes
// "a_b_png". Texts that differ only in punctuation end up the same, while names within one suite
// must be unique.
std::string ParamName::SafeName(std::string text) {
  for (char& ch : text)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return text;
}

}  // namespace qim::test

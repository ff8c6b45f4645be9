/*
 * Checks the PNG decoder against PngSuite files with reference hashes and pixels, against
 * hand-built files that are wrong in one chosen place, and against generated images whose
 * scanlines are filtered here. A hand-built file goes from a chunk list through Assemble to bytes,
 * then to DecodeImageData for the loader's view, or straight to DecodePng for the decoder's own
 * pixels and limits. The shortcut to the bottom-left pixel is held against a full decoding of the
 * same bytes. TPixel values are written B, G, R, A while PNG samples come R, G, B, A, so expected
 * values look reversed beside their input.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "raster/codecs/decoders.h"
#include "raster/codecs/formats.h"
#include "raster/codecs/image_file.h"
#include "raster/codecs/png_unfilter.h"
#include "raster/raster_error.h"
#include "raster/pipeline/row_sink.h"
#include "tests/format_cases.h"
#include "tests/test_support.h"

namespace qim {
namespace {

namespace fs = std::filesystem;
using test::AppendChunk;
using test::MakePng;
using test::Zlib;
using ByteVec = std::vector<std::uint8_t>;
using test::Decodes;
using test::FormatCase;
using test::FromBytes;
using test::ParamName;
using test::Refused;

fs::path PngSuiteDir() { return test::SharedTestData() / "pngsuite"; }

// Gives stems without ".png", sorted because directory order is unspecified. GoogleTest needs the
// list when it registers the parameterised tests, before a test body runs, and the stems also
// serve as test names.
std::vector<std::string> PngSuiteNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a folder that cannot be opened gives an empty list. An exception
  // here would come during test registration, where no single test could report it; the
  // Environment test reports the empty list instead.
  for (const auto& entry : fs::directory_iterator(PngSuiteDir(), ec))
    if (entry.path().extension() == ".png") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult RefusedAs(const ByteVec& png, FailureKind kind, const char* reason) {
  // Goes through DecodeImageData, so a check the loader makes ahead of the decoder answers first.
  // Tests that want the decoder's own refusal call DecodePng directly.
  return test::FailsWith([&] { (void)DecodeImageData("a.png", png); }, kind, reason);
}

bool Loads(const ByteVec& png) { return test::LoadOutcomeOf("a.png", png).loaded; }

// FNV-1a 64 over the B, G, R, A bytes, row by row.
std::uint64_t PixelHash(const TBitmap& bitmap) {
  // The hash covers the pixels in order but not the width or height, so a 2 x 1 and a 1 x 2 image
  // of the same two pixels hash alike. The product wraps modulo 2^64, as FNV-1a needs.
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const TPixel& p : bitmap.Pixels())
    for (std::uint8_t c : {p.B, p.G, p.R, p.A}) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// Reads a big-endian number: 00 00 01 02 gives 258. There is no bounds check, so four bytes must
// exist from `at` on. The casts come before the shifts because a byte of 0x80 or more, promoted to
// int, would be shifted into the sign bit.
std::uint32_t U32be(const ByteVec& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// ---- the whole PngSuite -----------------------------------------------------

// Not a test of the decoder: without the suite the tables below are empty.
TEST(Environment, PngSuiteIsPresent) { EXPECT_GT(PngSuiteNames().size(), 150u); }

// Why each of the suite's corrupt files is refused, as its name says.
const std::map<std::string, test::Refusal>& CorruptSuiteFiles() {
  // Built once on the first call and returned by reference, so iterators from separate calls of
  // this function, such as find() and end() in the test below, belong to the same map and may be
  // compared.
  static const std::map<std::string, test::Refusal> files = {
      {"xc1n0g08", {FailureKind::Corrupt, "png: bad header"}},  // colour type 1
      {"xc9n2c08", {FailureKind::Corrupt, "png: bad header"}},  // colour type 9
      {"xcrn0g04",
       {FailureKind::Corrupt, "png: bad signature"}},             // CR bytes added to the signature
      {"xcsn0g01", {FailureKind::Corrupt, "png: bad crc"}},       // a wrong IDAT checksum
      {"xd0n2c08", {FailureKind::Corrupt, "png: bad header"}},    // bit depth 0
      {"xd3n2c08", {FailureKind::Corrupt, "png: bad header"}},    // bit depth 3
      {"xd9n2c08", {FailureKind::Corrupt, "png: bad header"}},    // bit depth 99
      {"xdtn0g01", {FailureKind::Corrupt, "png: missing IDAT"}},  // no IDAT
      {"xhdn0g08", {FailureKind::Corrupt, "png: bad crc"}},       // a wrong IHDR checksum
      {"xlfn0g04",
       {FailureKind::Corrupt, "png: bad signature"}},  // LF bytes added to the signature
      {"xs1n0g01", {FailureKind::Corrupt, "png: bad signature"}},  // a changed signature byte
      {"xs2n0g01", {FailureKind::Corrupt, "png: bad signature"}},  // a changed signature byte
      {"xs4n0g01", {FailureKind::Corrupt, "png: bad signature"}},  // a changed signature byte
      {"xs7n0g01", {FailureKind::Corrupt, "png: bad signature"}},  // a changed signature byte
  };
  return files;
}

class PngSuiteFile : public ::testing::TestWithParam<std::string> {};

// Files named x... are the suite's corrupt ones; every other file is valid.
TEST_P(PngSuiteFile, LoadsWithHeaderSizeOrFailsWhenCorrupt) {
  const fs::path path = PngSuiteDir() / (GetParam() + ".png");
  // The first letter alone picks the branch. An x file must fail with its exact kind and reason,
  // so a corrupt file refused for some other fault fails the test too.
  if (GetParam()[0] == 'x') {
    const auto expected = CorruptSuiteFiles().find(GetParam());
    // ASSERT and not EXPECT: the next statement dereferences the iterator, which must not be
    // end().
    ASSERT_NE(expected, CorruptSuiteFiles().end()) << "a corrupt file without a row below";
    EXPECT_TRUE(test::FailsWith([&] { (void)LoadImageFile(path.string()); }, expected->second.kind,
                                expected->second.reason));
    return;
  }
  const ByteVec bytes = test::ReadFile(path);
  const TBitmap bitmap = LoadImageFile(path.string());
  // IHDR comes first, so its fields have fixed places: 8 signature bytes, 4 of length and 4 of
  // type put the width at offset 16 and the height at 20. The sizes are thus read without the
  // decoder under test.
  EXPECT_EQ(std::uint32_t(bitmap.Width()), U32be(bytes, 16));
  EXPECT_EQ(std::uint32_t(bitmap.Height()), U32be(bytes, 20));
}

// The stems can be test names as they are, since GoogleTest takes letters, digits and underscores.
// A dot from an extension would be refused.
INSTANTIATE_TEST_SUITE_P(All, PngSuiteFile, ::testing::ValuesIn(PngSuiteNames()),
                         [](const auto& generated) { return generated.param; });

// Expected hashes come from a separate Python decoder (zlib plus unfiltering,
// alpha-0 pixels cleared) whose colours agree with netpbm's pngtopam on every
// valid suite file, and whose colour-key alphas agree with ImageMagick.
struct GoldenCase {
  // Holds the file name with its extension, unlike the stems from PngSuiteNames.
  const char* name;
  std::uint64_t hash;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct, pointer value included.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class PngSuiteGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PngSuiteGolden, MatchesReferencePixels) {
  // Loaded through the loader and not DecodePng, because the reference hashes were taken with the
  // colours of alpha-0 pixels cleared, which is the loader's step.
  const TBitmap bitmap = LoadImageFile((PngSuiteDir() / GetParam().name).string());
  EXPECT_EQ(PixelHash(bitmap), GetParam().hash);
}

// Rows may share a hash: basi0g04 repeats basn0g04, and basi2c16 repeats basn2c16, since Adam7
// changes the order in which pixels are stored and not the pixels.
INSTANTIATE_TEST_SUITE_P(Reference, PngSuiteGolden,
                         ::testing::Values(GoldenCase{"basn0g01.png", 0xf76ab9c2cc275b5du},
                                           GoldenCase{"basn0g02.png", 0x100bbcf53d1fd325u},
                                           GoldenCase{"basn0g04.png", 0xca83a263da76ab25u},
                                           GoldenCase{"basn0g08.png", 0x11ed8979ce4d7b4du},
                                           GoldenCase{"basn0g16.png", 0x565667f6b6f01665u},
                                           GoldenCase{"basn2c08.png", 0x2de60feb1a868f25u},
                                           GoldenCase{"basn2c16.png", 0x6b0280aa5f999925u},
                                           GoldenCase{"basn3p01.png", 0x3a3a32b7f05fdf25u},
                                           GoldenCase{"basn3p02.png", 0x8406bbb5de70cb25u},
                                           GoldenCase{"basn3p04.png", 0x6a1757428f1eef85u},
                                           GoldenCase{"basn3p08.png", 0x8b7ccf2bce013065u},
                                           GoldenCase{"basn4a08.png", 0x8b810a2c0c7ded2eu},
                                           GoldenCase{"basn4a16.png", 0xdccbda8afacdf245u},
                                           GoldenCase{"basn6a08.png", 0x5c7dfcd4cb63c239u},
                                           GoldenCase{"basn6a16.png", 0xe2574d4d1d5d7642u},
                                           GoldenCase{"basi0g04.png", 0xca83a263da76ab25u},
                                           GoldenCase{"basi2c16.png", 0x6b0280aa5f999925u},
                                           GoldenCase{"basi3p08.png", 0x8b7ccf2bce013065u},
                                           GoldenCase{"basi4a16.png", 0xdccbda8afacdf245u},
                                           GoldenCase{"basi6a08.png", 0x5c7dfcd4cb63c239u},
                                           GoldenCase{"tbbn0g04.png", 0xb7510d89a3abc474u},
                                           GoldenCase{"tbwn0g16.png", 0x489c2bdadb36b63bu},
                                           GoldenCase{"tbrn2c08.png", 0xa05133f2b9a607c1u},
                                           GoldenCase{"tbbn2c16.png", 0xa05133f2b9a607c1u},
                                           GoldenCase{"tbbn3p08.png", 0xcdf9f00e7a5a240fu},
                                           GoldenCase{"tp1n3p08.png", 0xcdf9f00e7a5a240fu},
                                           GoldenCase{"tm3n3p02.png", 0x622787df281b8325u},
                                           GoldenCase{"f00n2c08.png", 0x1fceb9ee0e7f3f56u},
                                           GoldenCase{"f01n2c08.png", 0xd50070e964239996u},
                                           GoldenCase{"f02n2c08.png", 0x57cb16a744f9141cu},
                                           GoldenCase{"f03n2c08.png", 0xf10805e234f5ad00u},
                                           GoldenCase{"f04n2c08.png", 0xe6da88907a9e25aeu},
                                           GoldenCase{"f04n0g08.png", 0x8560753f4290c78du},
                                           GoldenCase{"f99n0g04.png", 0x912a1204bb211775u},
                                           GoldenCase{"s01i3p01.png", 0x6960db6491cbfed3u},
                                           GoldenCase{"s07i3p02.png", 0x9f25ac0e5a63a8a8u},
                                           GoldenCase{"s39i3p04.png", 0x5a96bbbead1f7b7fu},
                                           GoldenCase{"oi9n2c16.png", 0x6b0280aa5f999925u},
                                           GoldenCase{"z00n2c08.png", 0xcbe929d4932a4b2bu},
                                           GoldenCase{"g03n2c08.png", 0x6ccca5a13995030au}),
                         [](const auto& generated) {
                           // Cuts "basn0g01.png" to "basn0g01", because a dot is not allowed in a
                           // test name. This relies on stems of eight characters; two files alike
                           // in their first eight would clash.
                           return std::string(generated.param.name).substr(0, 8);
                         });

struct SpotCase {
  const char* name;
  int x, y;
  TPixel expected;
};

void PrintTo(const SpotCase& c, std::ostream* os) { *os << c.name << " at " << c.x << "," << c.y; }

class PngSuiteSpot : public ::testing::TestWithParam<SpotCase> {};

TEST_P(PngSuiteSpot, PixelHasReferenceValue) {
  const SpotCase& c = GetParam();
  const TBitmap bitmap = LoadImageFile((PngSuiteDir() / c.name).string());
  EXPECT_EQ(bitmap.At(c.x, c.y), c.expected);
}

// (B, G, R, A) from the same reference decoder, read off single pixels.
INSTANTIATE_TEST_SUITE_P(
    Reference, PngSuiteSpot,
    ::testing::Values(SpotCase{"basn0g01.png", 0, 0, {255, 255, 255, 255}},
                      SpotCase{"basn0g01.png", 31, 0, {0, 0, 0, 255}},
                      SpotCase{"basn0g02.png", 8, 0, {170, 170, 170, 255}},  // 2 * 85
                      SpotCase{"basn0g04.png", 4, 0, {17, 17, 17, 255}},     // 1 * 17
                      SpotCase{"basn0g16.png", 10, 0, {90, 90, 90, 255}},
                      SpotCase{"basn3p08.png", 5, 7, {0, 58, 119, 255}},
                      SpotCase{"tbrn2c08.png", 0, 0, {0, 0, 0, 0}},  // the colour key
                      SpotCase{"tbrn2c08.png", 15, 15, {158, 158, 158, 255}},
                      SpotCase{"tbbn0g04.png", 0, 0, {0, 0, 0, 0}},
                      SpotCase{"s01i3p01.png", 0, 0, {255, 0, 0, 255}}),
    [](const auto& generated) {
      // The coordinates are part of the name because one file may have several spots, as
      // basn0g01.png has at (0, 0) and (31, 0), and test names in a suite must differ.
      const SpotCase& c = generated.param;
      return std::string(c.name).substr(0, 8) + "_" + std::to_string(c.x) + "_" +
             std::to_string(c.y);
    });

// Adam7 must give exactly the pixels of the plain file, including the sizes
// whose later passes are empty.
class InterlacedPair : public ::testing::TestWithParam<std::string> {};

// The parameter is a suite name without its interlace letter.
TBitmap LoadSuiteVariant(const std::string& stem, char interlace) {
  // The interlace letter is the fourth character: "bas0g01" with 'n' becomes "basn0g01.png", and
  // "s013p01" with 'i' becomes "s01i3p01.png".
  const std::string name = stem.substr(0, 3) + interlace + stem.substr(3) + ".png";
  return LoadImageFile((PngSuiteDir() / name).string());
}

TEST_P(InterlacedPair, MatchesNonInterlaced) {
  const TBitmap plain = LoadSuiteVariant(GetParam(), 'n');
  const TBitmap interlaced = LoadSuiteVariant(GetParam(), 'i');
  // Both sizes are settled before the pixels are compared. The three-iterator std::equal reads as
  // many pixels from the second image as the first one has, and would run past the end of a
  // smaller one.
  ASSERT_EQ(plain.Width(), interlaced.Width());
  ASSERT_EQ(plain.Height(), interlaced.Height());
  EXPECT_TRUE(
      std::equal(plain.Pixels().begin(), plain.Pixels().end(), interlaced.Pixels().begin()));
}

INSTANTIATE_TEST_SUITE_P(Suite, InterlacedPair,
                         ::testing::Values("bas0g01", "bas0g02", "bas0g04", "bas0g08", "bas0g16",
                                           "bas2c08", "bas2c16", "bas3p01", "bas3p02", "bas3p04",
                                           "bas3p08", "bas4a08", "bas4a16", "bas6a08", "bas6a16",
                                           "s013p01", "s023p01", "s033p01", "s043p01", "s053p02",
                                           "s063p02", "s073p02", "s083p02", "s093p02", "s323p04",
                                           "s333p04", "s343p04", "s353p04", "s363p04", "s373p04",
                                           "s383p04", "s393p04", "s403p04"),
                         [](const auto& generated) { return generated.param; });

// ---- the bottom-left pixel without the rows ---------------------------------

const ImageFormat& PngFormat() { return LoadableFormat("a.png", test::MakeRgbaPng(1, 1, {0, 0, 0, 255})); }

std::string Bgra(const TPixel& p) {
  return std::to_string(p.B) + "," + std::to_string(p.G) + "," + std::to_string(p.R) + "," +
         std::to_string(p.A);
}

// The quick pixel against the decoded image's: the decoder's own pixel
// before the loader clears alpha 0, and the loader's after. Where decoding
// fails the quick way may fail too, but never the other way round.
::testing::AssertionResult BottomLeftMatchesDecoding(const ByteVec& png) {
  // Declared outside the try so that the second block can compare against it. DecodePng and
  // PngBottomLeftPixel both give pixels before the loader's clearing, so they form one pair;
  // LoadedBottomLeftPixel and DecodeImageData form the other.
  TBitmap decoded;
  try {
    decoded = DecodePng(png, {});
  } catch (const RasterError&) {
    // A file that does not decode passes at once, whatever the quick way would do, so corrupt
    // suite files prove nothing here. That the quick way fails with them is checked on hand-built
    // files at the end.
    return ::testing::AssertionSuccess();
  }
  try {
    const TPixel quick = PngBottomLeftPixel(png, {});
    // Rows are numbered from the top, so the bottom-left pixel is column 0 of row height - 1.
    const TPixel want = decoded.At(0, decoded.Height() - 1);
    if (!(quick == want))
      return ::testing::AssertionFailure() << "quick pixel " << Bgra(quick) << ", decoded "
                                           << Bgra(want);
    // The second comparison sees the loader's rule for alpha 0: a decoder pixel {129, 6, 250, 0}
    // must come out as {0, 0, 0, 0} from the quick way as well.
    const TPixel loaded = LoadedBottomLeftPixel(PngFormat(), png);
    const TBitmap whole = DecodeImageData("a.png", png);
    if (!(loaded == whole.At(0, whole.Height() - 1)))
      return ::testing::AssertionFailure() << "loaded quick pixel " << Bgra(loaded) << ", loaded "
                                           << Bgra(whole.At(0, whole.Height() - 1));
  } catch (const RasterError& e) {
    // A refusal by any call in the block lands here, the loader's full decoding included. A file
    // that DecodePng takes must therefore also be taken by the loader.
    return ::testing::AssertionFailure() << "quick pixel failed: " << e.reason();
  }
  return ::testing::AssertionSuccess();
}

TEST(PngBottomLeft, EverySuiteFileAndFixtureGivesTheDecodedPixel) {
  std::vector<fs::path> files;
  for (const std::string& name : PngSuiteNames()) files.push_back(PngSuiteDir() / (name + ".png"));
  for (const auto& entry : fs::recursive_directory_iterator(test::Fixture("")))
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  // Guards against a hollow pass: with the suite missing, the loop below would have few files to
  // compare and could still succeed.
  ASSERT_GT(files.size(), 160u);
  for (const fs::path& file : files) EXPECT_TRUE(BottomLeftMatchesDecoding(test::ReadFile(file))) << file;
}

TEST(PngUnfilterPaths, EveryPathDecodesTheSuiteAlike) {
  // The path travels in the Tuning inside Limits, so each decoding picks its own and nothing has
  // to be set back between runs.
  const auto hash_on = [](const std::string& name, UnfilterPath path) {
    const fs::path file = PngSuiteDir() / (name + ".png");
    return PixelHash(DecodeImageData(file.string(), test::ReadFile(file),
                                     Limits(kMaxBitmapPixels, Tuning{.unfilter = path})));
  };
  // The portable path's hashes are the yardstick for the others. x files are left out because
  // decoding them throws, which would end the test instead of giving a hash.
  std::map<std::string, std::uint64_t> portable;
  for (const std::string& name : PngSuiteNames())
    if (name[0] != 'x') portable[name] = hash_on(name, UnfilterPath::kPortable);
  ASSERT_GT(portable.size(), 150u);
  for (const UnfilterPath path : {UnfilterPath::kSse2, UnfilterPath::kSse41}) {
    // A path that UnfilterPathRuns turns down is skipped without a failure, so a machine that has
    // neither checks only that the portable path decodes the suite.
    if (!UnfilterPathRuns(path)) continue;
    for (const auto& [name, hash] : portable)
      EXPECT_EQ(hash_on(name, path), hash) << name << " on path " << int(path);
  }
}

// ---- hand-built files -------------------------------------------------------

ByteVec Ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type,
             std::uint8_t interlace = 0) {
  // Writes the 13 data bytes of an IHDR: two big-endian sides, then five single bytes. 300 is
  // stored as 00 00 01 2C. Nothing is checked, so that tests can declare a zero side, depth 4 for
  // RGB or an interlace method of 2.
  ByteVec d;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<std::uint8_t>(v >> s));
  // The two zeros are the compression and filter methods, for which PNG defines 0. The interlace
  // byte is 1 for Adam7.
  d.insert(d.end(), {depth, colour_type, 0, 0, interlace});
  return d;
}

using ChunkList = std::vector<std::pair<std::string, ByteVec>>;

// Writes the signature and then the chunks just as listed, adding no IHDR or IEND of its own; an
// empty list gives the eight signature bytes. Checksums are made here, so data damaged before this
// call still gets a matching CRC, and the fault reaches the check meant for it.
ByteVec Assemble(const ChunkList& chunks) {
  ByteVec png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& [type, data] : chunks) AppendChunk(png, type, data);
  return png;
}

// A 2 x 1 RGB image: red, then green.
const ByteVec kTwoPixelRows = {0, 255, 0, 0, 0, 255, 0};

// The order is relied on elsewhere: BadAdler changes element 1, the IDAT, WithRawChunkHeader pops
// the IEND off the end, and With(..., 1, ...) inserts between IHDR and IDAT.
ChunkList TwoPixelChunks() {
  return {{"IHDR", Ihdr(2, 1, 8, 2)}, {"IDAT", Zlib(kTwoPixelRows)}, {"IEND", {}}};
}

// The list is taken by value, so the caller's chunks stay as they were. `at` may be up to the size
// of the list; a larger value would give an iterator past the end.
ChunkList With(ChunkList chunks, std::size_t at, const std::string& type, const ByteVec& data) {
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), {type, data});
  return chunks;
}

// Offset of the first chunk of this type (its length field).
std::size_t ChunkOffset(const ByteVec& png, const std::string& type) {
  // Steps from chunk to chunk by 12 bytes of length, type and CRC plus the data: from IHDR at 8
  // with 13 bytes to 33. Reading stops unless 8 bytes are left, enough for a length and a type.
  // The walk trusts each length, so the file must be well formed up to the chunk sought.
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + U32be(png, at))
    if (std::equal(type.begin(), type.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 4)))
      return at;
  // A type that is not there ends the test with an error; going on would have BreakCrc change some
  // unrelated byte.
  throw std::runtime_error("no chunk " + type);
}

void BreakCrc(ByteVec& png, const std::string& type) {
  const std::size_t at = ChunkOffset(png, type);
  // Flips a bit in the last CRC byte. For IHDR at 8 that is 8 + 8 + 13 + 3 = 32, just before the
  // next chunk at 33. The data are untouched, so the checksum is the only thing wrong.
  png[at + 8 + U32be(png, at) + 3] ^= 0x01;
}

TEST(PngChunks, ValidTwoPixelImageDecodes) {
  const TBitmap b = DecodeImageData("a.png", Assemble(TwoPixelChunks()));
  ASSERT_EQ(b.Width(), 2);
  ASSERT_EQ(b.Height(), 1);
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 255, 255}));
  EXPECT_EQ(b.At(1, 0), (TPixel{0, 255, 0, 255}));
}

TEST(PngChunks, BadCrcSkipsAncillaryButFailsCritical) {
  ByteVec text = Assemble(With(TwoPixelChunks(), 1, "tEXt", {'a', 0, 'b'}));
  BreakCrc(text, "tEXt");
  EXPECT_TRUE(Loads(text));

  // A broken tRNS is skipped too, so its colour key does not apply.
  ByteVec trns = Assemble(With(TwoPixelChunks(), 1, "tRNS", {0, 255, 0, 0, 0, 0}));
  BreakCrc(trns, "tRNS");
  // The key in that tRNS is 00FF 0000 0000, exactly the red of the first pixel. Had it been
  // applied, the pixel would have loaded as {0, 0, 0, 0}, so the opaque red shows that the chunk
  // was passed over.
  EXPECT_EQ(DecodeImageData("a.png", trns).At(0, 0), (TPixel{0, 0, 255, 255}));

  for (const char* type : {"IHDR", "IDAT", "IEND"}) {
    // A new copy each round: with two broken checksums in one file, the earlier chunk would answer
    // for the later one.
    ByteVec png = Assemble(TwoPixelChunks());
    BreakCrc(png, type);
    EXPECT_TRUE(RefusedAs(png, FailureKind::Corrupt, "png: bad crc")) << type;
  }
}

FormatCase Bad(const std::string& name, ByteVec png, FailureKind kind, const char* reason) {
  return Refused(name, FromBytes("a.png", std::move(png)), kind, reason);
}

class PngBadFile : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PngBadFile, FailsWithReason) { ExpectRefused(GetParam()); }

// Copies without the last `drop` bytes, which must not be more than there are. It serves for whole
// files, where 12 is an empty IEND chunk, and for zlib streams, where the last 4 bytes are the
// Adler-32.
ByteVec Truncated(const ByteVec& png, std::size_t drop) {
  return ByteVec(png.begin(), png.end() - static_cast<std::ptrdiff_t>(drop));
}

// Writes length and type by hand because AppendChunk derives the length from the data, while these
// cases need a length that does not match what follows.
ByteVec WithRawChunkHeader(std::uint32_t length, const std::string& type) {
  ChunkList chunks = TwoPixelChunks();
  // With the IEND left in, the bytes added below would lie after the end of the image and would
  // not be looked at.
  chunks.pop_back();  // no IEND
  ByteVec png = Assemble(chunks);
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(length >> s));
  png.insert(png.end(), type.begin(), type.end());
  // Enough bytes follow for the chunk header to be complete. A length of 100 then fails because
  // the data run past the end, and 0x80000000 must be refused as a length before it is compared
  // with the bytes left.
  png.insert(png.end(), 16, 0);
  return png;
}

ByteVec Palette(int entries) {
  ByteVec p(static_cast<std::size_t>(entries) * 3, 0);
  for (int i = 0; i < entries; ++i)
    p[static_cast<std::size_t>(i) * 3] = static_cast<std::uint8_t>(i);
  return p;
}

// Builds a 2 x 1 indexed image with indexes 0 and 1. The tRNS goes between PLTE and IDAT, where
// PNG wants it, and an empty `trns` means no such chunk at all, not one of zero length.
ChunkList PaletteChunks(const ByteVec& plte, const ByteVec& trns) {
  ChunkList c = {{"IHDR", Ihdr(2, 1, 8, 3)}, {"PLTE", plte}};
  if (!trns.empty()) c.push_back({"tRNS", trns});
  c.push_back({"IDAT", Zlib({0, 0, 1})});
  c.push_back({"IEND", {}});
  return c;
}

// A 2 x 1 RGB image needs exactly 7 bytes: one filter type and two pixels of 3. Giving 6 or 8
// makes the amount of data wrong while the zlib stream itself stays sound.
ByteVec Rows(const ByteVec& raw) {
  return Assemble({{"IHDR", Ihdr(2, 1, 8, 2)}, {"IDAT", Zlib(raw)}, {"IEND", {}}});
}

ByteVec BadAdler() {
  ChunkList c = TwoPixelChunks();
  // The last byte of the stream belongs to the Adler-32. It is changed before Assemble takes the
  // IDAT's CRC, so the CRC holds and zlib's own check is the one that fails.
  c[1].second.back() ^= 0x01;
  return Assemble(c);
}

ByteVec SignatureBroken() {
  ByteVec png = Assemble(TwoPixelChunks());
  png[4] = 0x0A;  // a line-end translation
  return png;
}

// Nearby cases differ by a single step, which fixes the order of the checks. Cutting 12 bytes
// removes the whole IEND and gives "missing IEND"; cutting 13 also takes a byte of the IDAT's CRC
// and gives "truncated". The bad-header files have no IDAT, yet must fail for their header. "QuXx"
// is critical by its capital first letter, while "quXx" further down is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngBadFile,
    ::testing::Values(
        Bad("Signature", SignatureBroken(), FailureKind::Corrupt, "png: bad signature"),
        Bad("OnlySignature", Assemble({}), FailureKind::Truncated, "truncated"),
        Bad("IhdrOfTwelveBytes", Assemble({{"IHDR", Truncated(Ihdr(2, 1, 8, 2), 1)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("ChunkTypeNotLetters", Assemble(With(TwoPixelChunks(), 1, "te1t", {1})),
            FailureKind::Corrupt, "png: bad chunk type"),
        Bad("FirstChunkNotIhdr", Assemble({{"IEND", {}}, {"IHDR", Ihdr(2, 1, 8, 2)}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("ZeroWidth", Assemble({{"IHDR", Ihdr(0, 1, 8, 2)}, {"IEND", {}}}), FailureKind::Corrupt,
            "png: bad header"),
        Bad("ZeroHeight", Assemble({{"IHDR", Ihdr(1, 0, 8, 2)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("RgbDepth4", Assemble({{"IHDR", Ihdr(1, 1, 4, 2)}, {"IEND", {}}}), FailureKind::Corrupt,
            "png: bad header"),
        Bad("PaletteDepth16", Assemble({{"IHDR", Ihdr(1, 1, 16, 3)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("ColourType1", Assemble({{"IHDR", Ihdr(1, 1, 8, 1)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("Interlace2", Assemble({{"IHDR", Ihdr(1, 1, 8, 2, 2)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad header"),
        Bad("SecondIhdr", Assemble(With(TwoPixelChunks(), 1, "IHDR", Ihdr(2, 1, 8, 2))),
            FailureKind::Corrupt, "png: duplicate IHDR"),
        Bad("PlteNotTriples", Assemble(With(TwoPixelChunks(), 1, "PLTE", {1, 2, 3, 4})),
            FailureKind::Corrupt, "png: bad PLTE"),
        Bad("TrnsLongerThanPalette", Assemble(PaletteChunks(Palette(2), {1, 2, 3})),
            FailureKind::Corrupt, "png: bad tRNS"),
        Bad("PlteMissing",
            Assemble({{"IHDR", Ihdr(2, 1, 8, 3)}, {"IDAT", Zlib({0, 0, 1})}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: missing PLTE"),
        Bad("UnknownCritical", Assemble(With(TwoPixelChunks(), 1, "QuXx", {1})),
            FailureKind::Unsupported, "png: unknown critical chunk"),
        Bad("NoIdat", Assemble({{"IHDR", Ihdr(2, 1, 8, 2)}, {"IEND", {}}}), FailureKind::Corrupt,
            "png: missing IDAT"),
        Bad("NoIend", Truncated(Assemble(TwoPixelChunks()), 12), FailureKind::Truncated,
            "png: missing IEND"),
        Bad("LengthAbove2To31", WithRawChunkHeader(0x80000000u, "tEXt"), FailureKind::Corrupt,
            "png: bad chunk length"),
        Bad("ChunkPastEnd", WithRawChunkHeader(100, "tEXt"), FailureKind::Truncated, "truncated"),
        Bad("EndsInsideChunk", Truncated(Assemble(TwoPixelChunks()), 13), FailureKind::Truncated,
            "truncated"),
        Bad("TooFewRows", Rows({0, 255, 0, 0, 0, 255}), FailureKind::Corrupt,
            "png: not enough image data"),
        Bad("TooMuchData", Rows({0, 255, 0, 0, 0, 255, 0, 0}), FailureKind::Corrupt,
            "png: too much image data"),
        Bad("FilterType5", Rows({5, 255, 0, 0, 0, 255, 0}), FailureKind::Corrupt,
            "png: bad filter"),
        Bad("NotZlib",
            Assemble({{"IHDR", Ihdr(2, 1, 8, 2)}, {"IDAT", ByteVec(40, 0xAB)}, {"IEND", {}}}),
            FailureKind::Corrupt, "png: bad zlib data"),
        Bad("BadAdler", BadAdler(), FailureKind::Corrupt, "png: bad zlib data"),
        Bad("ZlibCutShort",
            Assemble({{"IHDR", Ihdr(2, 1, 8, 2)},
                      {"IDAT", Truncated(Zlib(kTwoPixelRows), 4)},
                      {"IEND", {}}}),
            FailureKind::Corrupt, "png: unterminated image data")),
    ParamName{});

// Of a PLTE's length only broken triples fail: a truecolour image's palette
// is an unused suggestion, entries that no index reaches are never looked
// at, and an index past an empty or short palette is black.
struct PaletteCase {
  const char* name;
  ByteVec png;
  // The pixels of columns 0 and 1; each file of the table is 2 x 1.
  std::array<TPixel, 2> expected;
};

void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class PngPalette : public ::testing::TestWithParam<PaletteCase> {};

// For the one-bit case, samples are packed from the high bit down, so 0b01000000 holds index 0 and
// then 1. The other six bits are padding and must not count as pixels.
TEST_P(PngPalette, LoadsWithEveryLengthOfWholeTriples) {
  const TBitmap b = DecodeImageData("a.png", GetParam().png);
  ASSERT_EQ(b.Width(), 2);
  EXPECT_EQ(b.At(0, 0), GetParam().expected[0]);
  EXPECT_EQ(b.At(1, 0), GetParam().expected[1]);
}

constexpr TPixel kRed{0, 0, 255, 255};
constexpr TPixel kGreen{0, 255, 0, 255};
constexpr TPixel kBlack{0, 0, 0, 255};

// Palette(n) gives entry i the red i (mod 256): indexes 1 and 255 show
// reds 1 and 255.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PngPalette,
    ::testing::Values(
        PaletteCase{"RgbWith257Entries", Assemble(With(TwoPixelChunks(), 1, "PLTE", Palette(257))),
                    {kRed, kGreen}},
        PaletteCase{"RgbWithNone", Assemble(With(TwoPixelChunks(), 1, "PLTE", {})), {kRed, kGreen}},
        PaletteCase{"IndexedWith257Entries", MakePng(2, 1, 8, 3, {0, 1, 255}, {{"PLTE", Palette(257)}}),
                    {TPixel{0, 0, 1, 255}, kRed}},
        PaletteCase{"IndexedWithNone", MakePng(2, 1, 8, 3, {0, 1, 255}, {{"PLTE", {}}}),
                    {kBlack, kBlack}},
        // 257 alphas are not more than the 257 entries, though only 256 of each count.
        PaletteCase{"AlphasForAll257Entries",
                    MakePng(2, 1, 8, 3, {0, 1, 255},
                            {{"PLTE", Palette(257)}, {"tRNS", ByteVec(257, 7)}}),
                    {TPixel{0, 0, 1, 7}, TPixel{0, 0, 255, 7}}},
        PaletteCase{"OneBitIndexesWithThreeEntries",
                    MakePng(2, 1, 1, 3, {0, 0b01000000}, {{"PLTE", Palette(3)}}),
                    {kBlack, TPixel{0, 0, 1, 255}}}),
    ParamName{});

TEST(PngPalette, PeerFileWithAnUnusedPaletteOf257EntriesMatchesPngtopam) {
  const fs::path file = test::SharedTestData() / "peer" / "png-rgb-plte-257-entries.png";
  // The same hash as basn2c08.png has in the reference table: a palette in a truecolour file must
  // leave the pixels as they are.
  EXPECT_EQ(PixelHash(LoadImageFile(file.string())), 0x2de60feb1a868f25u);
}

TEST(PngChunks, UnknownAncillaryChunkIsSkipped) {
  // The small first letter marks the chunk as ancillary. The bad-file table has the same letters
  // with a capital Q, and there the file is refused.
  EXPECT_TRUE(Loads(Assemble(With(TwoPixelChunks(), 1, "quXx", {1, 2, 3}))));
}

TEST(PngChunks, IdatSplitAnywhereIsConcatenated) {
  const ByteVec z = Zlib(kTwoPixelRows);
  ChunkList chunks = {{"IHDR", Ihdr(2, 1, 8, 2)}};
  // An empty IDAT comes first and then one chunk for each byte, so even the two-byte zlib header
  // is split. An empty chunk must not be taken for the end of the image data.
  chunks.push_back({"IDAT", {}});
  for (std::uint8_t byte : z) chunks.push_back({"IDAT", {byte}});
  chunks.push_back({"IEND", {}});
  const TBitmap b = DecodeImageData("a.png", Assemble(chunks));
  EXPECT_EQ(b.At(1, 0), (TPixel{0, 255, 0, 255}));
}

TEST(PngChunks, NothingAfterIendIsRead) {
  ByteVec png = Assemble(TwoPixelChunks());
  // Read as a chunk, this would be an IDAT of length 0xFFFFFFFF, which is refused wherever it is
  // looked at. Loading without a failure shows that the walk stops at IEND.
  png.insert(png.end(), {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 1, 2});
  EXPECT_TRUE(Loads(png));
}

// ---- sample rules -----------------------------------------------------------

TEST(PngSamples, SixteenBitSamplesKeepTheirHighByte) {
  // 0x12AB must give 0x12. Scaling with rounding would give 0x13, since 0x12AB / 257 is about
  // 18.6, so the sample tells the two rules apart.
  const TBitmap grey = DecodeImageData("a.png", MakePng(1, 1, 16, 0, {0, 0x12, 0xAB}));
  EXPECT_EQ(grey.At(0, 0), (TPixel{0x12, 0x12, 0x12, 255}));
  const TBitmap rgba = DecodeImageData(
      "a.png", MakePng(1, 1, 16, 6, {0, 0x12, 0xAB, 0x34, 0xCD, 0x56, 0xEF, 0x78, 0x01}));
  // The samples are R 12AB, G 34CD, B 56EF and A 7801. Alpha is cut to its high byte like the
  // colours.
  EXPECT_EQ(rgba.At(0, 0), (TPixel{0x56, 0x34, 0x12, 0x78}));
}

TEST(PngSamples, TransparentPixelLoadsAsTransparentBlack) {
  const TBitmap b = DecodeImageData("a.png", test::MakeRgbaPng(1, 1, {10, 20, 30, 0}));
  // The loader drops the colour 10, 20, 30 along with the alpha, so pixels that cannot be seen
  // compare equal whatever colour the file stored.
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 0, 0}));
}

TEST(PngSamples, ColourKeyComparesFullDepthSamples) {
  // Both pixels have high byte 0x12; only the exact 16-bit key is transparent.
  const TBitmap grey = DecodeImageData(
      "a.png", MakePng(2, 1, 16, 0, {0, 0x12, 0xAB, 0x12, 0xAC}, {{"tRNS", {0x12, 0xAB}}}));
  // The first sample, 0x12AB, is the key itself; the second, 0x12AC, differs in its low byte.
  // Comparing after the cut to 8 bits would make both transparent.
  EXPECT_EQ(grey.At(0, 0).A, 0);
  EXPECT_EQ(grey.At(1, 0), (TPixel{0x12, 0x12, 0x12, 255}));

  // The second pixel differs from the key in the low byte of blue alone, 0506 against 0507. All
  // three samples must match in full for a pixel to be transparent.
  const TBitmap rgb16 =
      DecodeImageData("a.png", MakePng(2, 1, 16, 2, {0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7},
                                       {{"tRNS", {1, 2, 3, 4, 5, 6}}}));
  EXPECT_EQ(rgb16.At(0, 0).A, 0);
  EXPECT_EQ(rgb16.At(1, 0).A, 255);

  // The 2-bit key 2 is the raw sample, not the scaled grey 170.
  const TBitmap grey2 =
      DecodeImageData("a.png", MakePng(4, 1, 2, 0, {0, 0b00011011}, {{"tRNS", {0, 2}}}));
  // The byte 0b00011011 holds the samples 0, 1, 2 and 3 from the high bits down. Times 85 they are
  // the greys 0, 85, 170 and 255, and the third, equal to the key, is cleared by the loader.
  EXPECT_EQ(grey2.At(0, 0), (TPixel{0, 0, 0, 255}));
  EXPECT_EQ(grey2.At(1, 0), (TPixel{85, 85, 85, 255}));
  EXPECT_EQ(grey2.At(2, 0), (TPixel{0, 0, 0, 0}));
  EXPECT_EQ(grey2.At(3, 0), (TPixel{255, 255, 255, 255}));

  // An 8-bit key whose value does not fit 8 bits matches nothing.
  const TBitmap rgb8 = DecodeImageData(
      "a.png", MakePng(2, 1, 8, 2, kTwoPixelRows, {{"tRNS", {0x01, 0xFF, 0, 0, 0, 0}}}));
  // The key's red is 0x01FF, or 511. Cut to its low byte it would be 255 and the key would match
  // the red pixel, so an opaque result shows that the high byte is not ignored.
  EXPECT_EQ(rgb8.At(0, 0).A, 255);
}

TEST(PngSamples, PaletteTakesTrnsAlphasAndBlackPastTheEnd) {
  // Three entries, two alphas, indices 0, 1, 2 and 7.
  const ByteVec plte = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // Four-bit indexes lie two to a byte, the left pixel in the high half: 0x01 is 0 and 1, 0x27 is
  // 2 and 7. DecodePng is called directly, so these are the decoder's pixels before the loader's
  // clearing.
  const TBitmap b =
      DecodePng(MakePng(4, 1, 4, 3, {0, 0x01, 0x27}, {{"PLTE", plte}, {"tRNS", {128, 0}}}), {});
  EXPECT_EQ(b.At(0, 0), (TPixel{30, 20, 10, 128}));
  EXPECT_EQ(b.At(1, 0).A, 0);
  // Entry 2 has a colour but no alpha in the shorter tRNS, so it is opaque. Index 7 has no entry
  // either, and becomes opaque black.
  EXPECT_EQ(b.At(2, 0), (TPixel{90, 80, 70, 255}));
  EXPECT_EQ(b.At(3, 0), (TPixel{0, 0, 0, 255}));
}

TEST(PngSamples, AncillaryColourChunksChangeNothing) {
  const ChunkList extras = {{"gAMA", {0, 0, 0x3A, 0x98}},
                            {"sRGB", {0}},
                            {"cHRM", ByteVec(32, 1)},
                            {"bKGD", {0, 1, 0, 2, 0, 3}}};
  const TBitmap b = DecodeImageData("a.png", MakePng(2, 1, 8, 2, kTwoPixelRows, extras));
  EXPECT_EQ(b.At(0, 0), (TPixel{0, 0, 255, 255}));
  EXPECT_EQ(b.At(1, 0), (TPixel{0, 255, 0, 255}));
}

// ---- sizes and memory -------------------------------------------------------

TEST(PngSize, HugeDeclaredSizeFailsBeforeAllocating) {
  // 65535 x 32767 RGBA is within the pixel limit, and would need 8 GiB. The
  // loader refuses so small a file as too large first, so the decoder's own
  // checks are asked directly: the price of its pixels, and for 4096 x 4096
  // (64 MiB), which a few bytes of data pay for, deflate's best ratio.
  const ByteVec idat = Zlib(ByteVec(1000, 0));
  const ByteVec huge = Assemble({{"IHDR", Ihdr(65535, 32767, 8, 6)}, {"IDAT", idat}, {"IEND", {}}});
  EXPECT_TRUE(test::FailsWith([&] { (void)DecodePng(huge, {}); }, FailureKind::TooLarge,
                              "too large"));
  // 4096 x 4096 is exactly the 2^24 pixels that cost nothing, so the price check lets it through.
  // The filtered rows take 4096 x 16385 bytes, about 67 million; at deflate's best ratio of
  // roughly 1032 to 1 that needs some 65,000 bytes of image data, far more than a thousand zeros
  // compress to.
  const ByteVec paid = Assemble({{"IHDR", Ihdr(4096, 4096, 8, 6)}, {"IDAT", idat}, {"IEND", {}}});
  EXPECT_TRUE(test::FailsWith([&] { (void)DecodePng(paid, {}); }, FailureKind::Truncated,
                              "png: image data too small"));
}

// 2^24 pixels are free, and each byte of IDAT data pays for 66,048 more: 129
// rows of 512. Other chunks, however large, pay for nothing, so a padded file
// is refused as a bare one is.
struct PaddingCase {
  const char* name;
  // Goes between IHDR and IDAT, so the decoder has met it before the image data begin.
  ChunkList padding;
};

void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }

class PngDataPrice : public ::testing::TestWithParam<PaddingCase> {
 protected:
  // Reads the padding through GetParam, so it can be called only while a test of this suite runs.
  // One-bit grey declares the most pixels for its data: 8 to each byte.
  static ByteVec OneBitGrey(std::uint32_t width, std::uint32_t height, const ByteVec& idat) {
    ChunkList chunks = {{"IHDR", Ihdr(width, height, 1, 0)}};
    chunks.insert(chunks.end(), GetParam().padding.begin(), GetParam().padding.end());
    chunks.push_back({"IDAT", idat});
    chunks.push_back({"IEND", {}});
    return Assemble(chunks);
  }
};

TEST_P(PngDataPrice, OnlyImageDataPaysForDeclaredPixels) {
  // 65 bytes are one filter type and 512 / 8 = 64 bytes of samples.
  const ByteVec idat = Zlib(ByteVec(65, 0));  // one row of 512
  // 32768 rows of 512 are the free 2^24 pixels, and each byte of the stream adds 129 rows. A
  // stream of 12 bytes, for example, pays for 32768 + 1548 = 34316 rows.
  const auto rows = static_cast<std::uint32_t>(32768 + 129 * idat.size());
  // At the price deflate's ratio still refuses, one row above the price does.
  EXPECT_TRUE(RefusedAs(OneBitGrey(512, rows, idat), FailureKind::Truncated,
                        "png: image data too small"));
  // One row more is 512 pixels beyond what is paid for. The changed reason shows that the price is
  // checked before deflate's ratio, and that it is exact to the row.
  EXPECT_TRUE(RefusedAs(OneBitGrey(512, rows + 1, idat), FailureKind::TooLarge, "too large"));

  // 65500 x 32785 with a few bytes of data, which a file of 33 KB would pay for.
  const ByteVec bomb = OneBitGrey(65500, 32785, idat);
  EXPECT_TRUE(RefusedAs(bomb, FailureKind::TooLarge, "too large"));
  // The quick way decodes no bitmap, yet has to refuse the same declared size, or a tiny file
  // could make it run through two thousand million pixels.
  EXPECT_TRUE(test::FailsWith([&] { (void)PngBottomLeftPixel(bomb, {}); }, FailureKind::TooLarge,
                              "too large"));
}

// Both paddings hold 34000 bytes. The 65500 x 32785 image needs 32,259 bytes beyond its free
// pixels, so if other chunks or the file's size counted as payment, the padded cases would get
// past the price check.
INSTANTIATE_TEST_SUITE_P(
    Padding, PngDataPrice,
    ::testing::Values(PaddingCase{"None", {}},
                      PaddingCase{"Text", {{"tEXt", ByteVec(34000, 'k')}}},
                      PaddingCase{"PrivateChunks",
                                  {{"prVt", ByteVec(17000, 'p')}, {"prVt", ByteVec(17000, 'p')}}}),
    ParamName{});

TEST(PngSize, PixelLimitAndSideLimitApply) {
  const ByteVec png = MakePng(2, 1, 8, 2, kTwoPixelRows);
  // The image has two pixels: a limit of 1 refuses it and a limit of 2 takes it, so the limit
  // itself is still allowed.
  EXPECT_TRUE(test::FailsWith([&] { (void)DecodePng(png, Limits{1}); }, FailureKind::TooLarge,
                              "too large"));
  EXPECT_NO_THROW((void)DecodePng(png, Limits{2}));
  const ByteVec wide =
      Assemble({{"IHDR", Ihdr(0x80000000u, 1, 1, 0)}, {"IDAT", Zlib({0})}, {"IEND", {}}});
  // PNG sides end at 2^31 - 1. A width of 2^31 is a broken header and not merely a large image, so
  // the kind must be Corrupt rather than TooLarge.
  EXPECT_TRUE(RefusedAs(wide, FailureKind::Corrupt, "png: bad header"));
}

// ---- image data in pieces ---------------------------------------------------

// Plain images are inflated in batches of whole rows of up to 256 KiB, and
// Adam7 ones in 64 KiB pieces. These grey images have rows that straddle
// the pieces, rows longer than a piece or a batch, many refills of tiny
// rows, Adam7 passes of one or two pixels, and data that ends exactly where
// a piece or a batch does.
struct PieceCase {
  const char* name;
  std::uint32_t width, height;
  bool interlaced;
  std::size_t idat_size;  // the zlib stream is cut into IDAT chunks of this size
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

// Used both to build the image and to check it, so no second copy of the pixels is kept. Values
// wrap modulo 256; x = 10, y = 4 gives 70 + 52 + 5 = 127. The product term makes the step from row
// to row depend on the column.
std::uint8_t GreyAt(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(x * 7 + y * 13 + ((x * y) >> 3));
}

// The order of the comparisons decides ties: left, then above, then upper left. With a = 8, b =
// 11, c = 10, p is 9 and both a and c are 1 away; the answer must be 8. The arithmetic is in int
// because p may be negative or above 255.
std::uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The encoder's side of the filters, for pixels of `bpp` bytes.
ByteVec FilterPixels(std::uint8_t type, std::size_t bpp, const ByteVec& row, const ByteVec& above) {
  ByteVec out = {type};
  for (std::size_t i = 0; i < row.size(); ++i) {
    // The first pixel has no left neighbour, so its left and upper-left bytes count as 0. With bpp
    // 4 the neighbour of byte 5 is byte 1, the same channel one pixel back.
    const int a = i >= bpp ? row[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
    // The average is taken in int: 200 and 100 give 150, where a sum kept in a byte would have
    // wrapped to 44 first.
    const int predicted = type == 1   ? a
                          : type == 2 ? b
                          : type == 3 ? (a + b) / 2
                          : type == 4 ? PaethPredictor(a, b, c)
                                      : 0;
    // The difference is kept modulo 256: a byte of 5 predicted as 10 is stored as 251, and the
    // decoder's 251 + 10 wraps back to 5.
    out.push_back(static_cast<std::uint8_t>(row[i] - predicted));
  }
  return out;
}

// One byte per pixel: each filter predicts from the left byte, the byte
// above, or both.
ByteVec FilterRow(std::uint8_t type, const ByteVec& row, const ByteVec& above) {
  return FilterPixels(type, 1, row, above);
}

// The filtered scanlines of the GreyAt image, every filter type in turn.
ByteVec FilteredGrey(std::uint32_t width, std::uint32_t height, bool interlaced) {
  struct Step {
    std::uint32_t x0, y0, dx, dy;
  };
  // One entry for each Adam7 pass, in file order: first column and row, then the distance between
  // columns and between rows. A plain image is a single pass that takes every pixel.
  const std::vector<Step> steps =
      interlaced ? std::vector<Step>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<Step>{{0, 0, 1, 1}};
  ByteVec out;
  // The filter type runs on from pass to pass and is not reset, so later passes do not all begin
  // with type 0.
  std::uint8_t type = 0;
  for (const Step& s : steps) {
    // Emptied for each pass, because every pass is filtered as an image of its own, and its first
    // row must not look at the last row of the pass before.
    ByteVec above;
    for (std::uint32_t y = s.y0; y < height; y += s.dy) {
      ByteVec row;
      for (std::uint32_t x = s.x0; x < width; x += s.dx) row.push_back(GreyAt(x, y));
      // A pass without columns puts nothing into the stream, not even filter bytes. With a width
      // of 3, the second pass starts at column 4 and is left out.
      if (row.empty()) break;
      // Above the first row of a pass the filters see zeros. An empty `above` can mark that row,
      // since rows with no pixels have already ended the loop.
      if (above.empty()) above.assign(row.size(), 0);
      const ByteVec filtered = FilterRow(type, row, above);
      out.insert(out.end(), filtered.begin(), filtered.end());
      type = static_cast<std::uint8_t>((type + 1) % 5);
      above = row;
    }
  }
  return out;
}

// The stream is passed in rather than made here, so that a test can damage it first; the chunks'
// CRCs are then taken over the damaged bytes.
ByteVec GreyPng(const PieceCase& c, const ByteVec& zlib_stream) {
  ChunkList chunks = {{"IHDR", Ihdr(c.width, c.height, 8, 0, c.interlaced ? 1 : 0)}};
  // The last chunk takes what is left. The loop advances by idat_size, which must therefore not be
  // 0, or it would never end.
  for (std::size_t at = 0; at < zlib_stream.size(); at += c.idat_size) {
    const std::size_t n = std::min(c.idat_size, zlib_stream.size() - at);
    chunks.push_back({"IDAT", ByteVec(zlib_stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      zlib_stream.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  chunks.push_back({"IEND", {}});
  return Assemble(chunks);
}

class PngPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PngPieces, RowsComeOutWhole) {
  const PieceCase& c = GetParam();
  const TBitmap b = DecodePng(GreyPng(c, Zlib(FilteredGrey(c.width, c.height, c.interlaced))), {});
  ASSERT_EQ(std::uint32_t(b.Width()), c.width);
  ASSERT_EQ(std::uint32_t(b.Height()), c.height);
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x) {
      const std::uint8_t g = GreyAt(x, y);
      // ASSERT stops at the first wrong pixel. A shifted row could otherwise print a failure for
      // each of up to 900,000 pixels.
      ASSERT_EQ(b.At(int(x), int(y)), (TPixel{g, g, g, 255})) << x << ", " << y;
    }
}

// Keeps what a sink hands it, row batch by row batch.
class KeptRows final : public RowConsumer {
 public:
  // Consume is told a number of rows but not their width, so the width is kept from here. Were
  // Begin not called first, it would be 0 and nothing would be kept.
  void Begin(std::int32_t width, std::int32_t) override { width_ = static_cast<std::size_t>(width); }
  void Consume(TPixel* rows, std::int32_t count) override {
    // Appends copies in the order of arrival, so a batch given twice, lost or out of turn shows up
    // in the size or in the pixels.
    pixels.insert(pixels.end(), rows, rows + static_cast<std::size_t>(count) * width_);
  }
  std::vector<TPixel> pixels;

 private:
  std::size_t width_ = 0;
};

TEST_P(PngPieces, RowsComeOutWholeInSmallBatches) {
  const PieceCase& c = GetParam();
  const ByteVec png = GreyPng(c, Zlib(FilteredGrey(c.width, c.height, c.interlaced)));
  // One row at a time is the smallest batch. Seven does not divide a height of 300, so 42 full
  // batches are followed by one of 6 rows, which must be handed over too.
  for (const std::int32_t batch : {1, 7}) {
    KeptRows kept;
    // The sink's room is given in bytes, here exactly `batch` rows of this width.
    BatchedRows rows(kept, static_cast<std::size_t>(batch) * c.width * sizeof(TPixel));
    DecodePng(png, {}, rows);
    EXPECT_TRUE(rows.Complete());
    // The number of pixels is checked with ASSERT before the loops index into them.
    ASSERT_EQ(kept.pixels.size(), std::size_t{c.width} * c.height) << batch;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint8_t g = GreyAt(x, y);
        ASSERT_EQ(kept.pixels[std::size_t{y} * c.width + x], (TPixel{g, g, g, 255}))
            << x << ", " << y << " in batches of " << batch;
      }
  }
}

TEST_P(PngPieces, ImageDataOfTheWrongLengthOrBrokenIsRefused) {
  const PieceCase& c = GetParam();
  const ByteVec rows = FilteredGrey(c.width, c.height, c.interlaced);
  // `longer` and `shorter` are compressed afresh, so their streams are sound and only the amount
  // of data is wrong. `bad_adler` and `cut` are the reverse: the rows are right, and the end of
  // the finished stream is changed. Each of the four must give its own reason, however the data
  // fall across pieces.
  ByteVec longer = rows;
  longer.push_back(0);
  const ByteVec shorter(rows.begin(), rows.end() - 1);
  ByteVec bad_adler = Zlib(rows);
  bad_adler.back() ^= 0x01;
  const ByteVec cut = Truncated(Zlib(rows), 4);  // all of the rows, but no Adler-32
  EXPECT_TRUE(
      RefusedAs(GreyPng(c, Zlib(longer)), FailureKind::Corrupt, "png: too much image data"));
  EXPECT_TRUE(
      RefusedAs(GreyPng(c, Zlib(shorter)), FailureKind::Corrupt, "png: not enough image data"));
  EXPECT_TRUE(RefusedAs(GreyPng(c, bad_adler), FailureKind::Corrupt, "png: bad zlib data"));
  EXPECT_TRUE(RefusedAs(GreyPng(c, cut), FailureKind::Corrupt, "png: unterminated image data"));
}

// 255 x 256 has 65536 filtered bytes: the data ends with a piece; 1023 x
// 512 has two batches of 256 rows of 1024 bytes.
INSTANTIATE_TEST_SUITE_P(Shapes, PngPieces,
                         ::testing::Values(PieceCase{"RowsStraddlePieces", 1000, 300, false,
                                                     1 << 20},
                                           PieceCase{"NarrowAndTall", 1, 150000, false, 777},
                                           PieceCase{"RowsLongerThanAPiece", 70000, 3, false, 64},
                                           PieceCase{"RowsLongerThanABatch", 300000, 3, false, 5000},
                                           PieceCase{"EndsWithAPiece", 255, 256, false, 1 << 20},
                                           PieceCase{"EndsWithABatch", 1023, 512, false, 1 << 20},
                                           PieceCase{"Adam7TinyPasses", 3, 40000, true, 1000},
                                           PieceCase{"Adam7Straddling", 1001, 90, true, 1 << 20}),
                         ParamName{});

// ---- the bottom-left pixel of hand-built images ----------------------------

// R, G, B, A samples of an image, row by row.
struct RgbaImage {
  std::uint32_t width, height;
  // Must hold width x height x 4 bytes; FilteredRgba indexes it by that rule without a check.
  ByteVec rgba;
};

// Filtered scanlines, plain or in Adam7 passes, the filter type turning
// with every scanline so that the first pixel of the last row is built up
// through Up, Average and Paeth from the rows above.
ByteVec FilteredRgba(const RgbaImage& image, bool interlaced, std::uint8_t first_type) {
  // Each entry is first column, first row, column step and row step, in Adam7's order. The
  // filtering follows the pattern of FilteredGrey, but with four bytes to a pixel.
  const std::vector<std::array<std::uint32_t, 4>> passes =
      interlaced ? std::vector<std::array<std::uint32_t, 4>>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                                            {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                                            {0, 1, 1, 2}}
                 : std::vector<std::array<std::uint32_t, 4>>{{0, 0, 1, 1}};
  ByteVec out;
  // The caller chooses where the turn of filter types begins, so over several calls the same row
  // meets different filters.
  std::uint8_t type = first_type;
  for (const auto& [x0, y0, dx, dy] : passes) {
    ByteVec above;
    for (std::uint32_t y = y0; y < image.height; y += dy) {
      ByteVec row;
      for (std::uint32_t x = x0; x < image.width; x += dx)
        for (std::size_t k = 0; k < 4; ++k) row.push_back(image.rgba[(std::size_t{y} * image.width + x) * 4 + k]);
      if (row.empty()) break;
      if (above.empty()) above.assign(row.size(), 0);
      const ByteVec filtered = FilterPixels(type, 4, row, above);
      out.insert(out.end(), filtered.begin(), filtered.end());
      type = static_cast<std::uint8_t>((type + 1) % 5);
      above = row;
    }
  }
  return out;
}

struct BottomLeftCase {
  const char* name;
  std::uint32_t width, height;
  bool interlaced;
  std::uint8_t alpha;  // of the bottom-left pixel and of its copies elsewhere
};

void PrintTo(const BottomLeftCase& c, std::ostream* os) { *os << c.name; }

// Every pixel a different colour, except that the bottom-left one's also
// lies in the first row, the middle and the last column.
RgbaImage ImageWithRepeatedBottomLeft(const BottomLeftCase& c) {
  RgbaImage image{c.width, c.height, {}};
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x)
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(x * 37 + y * 11 + 3),
                                           static_cast<std::uint8_t>(y * 53 + 200),
                                           static_cast<std::uint8_t>(x * y * 7 + 90), 255});
  // Samples in file order, R, G, B, A. The test expects the same pixel as {129, 6, 250, alpha}.
  const std::array<std::uint8_t, 4> key = {250, 6, 129, c.alpha};
  auto put = [&](std::uint32_t x, std::uint32_t y) {
    std::copy(key.begin(), key.end(),
              image.rgba.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * c.width + x) * 4));
  };
  // In small images these places coincide: in a 1 x 1 image they are all the same pixel. That does
  // no harm, as each call writes the same value. Both sides must be at least 1, since the
  // subtractions are unsigned.
  put(0, c.height - 1);
  put(c.width - 1, 0);
  put(c.width / 2, c.height / 2);
  put(c.width - 1, c.height - 1);
  return image;
}

class PngBottomLeftBuilt : public ::testing::TestWithParam<BottomLeftCase> {};

TEST_P(PngBottomLeftBuilt, IsTheImagesOwnWhateverTheFiltersAbove) {
  const BottomLeftCase& c = GetParam();
  const RgbaImage image = ImageWithRepeatedBottomLeft(c);
  // Five starting types bring the last row under each filter once. In the six-row image its type
  // is (first_type + 5) % 5, which is first_type itself; other shapes shift the order but still
  // cover all five.
  for (std::uint8_t first_type = 0; first_type <= 4; ++first_type) {
    const ByteVec png = Assemble({{"IHDR", Ihdr(c.width, c.height, 8, 6, c.interlaced ? 1 : 0)},
                                  {"IDAT", Zlib(FilteredRgba(image, c.interlaced, first_type))},
                                  {"IEND", {}}});
    EXPECT_EQ(PngBottomLeftPixel(png, {}), (TPixel{129, 6, 250, c.alpha})) << int(first_type);
    // The loader clears a transparent pixel entirely, so with alpha 0 the quick pixel through the
    // loader differs from the decoder's own, checked just above.
    const TPixel loaded = c.alpha == 0 ? TPixel{0, 0, 0, 0} : TPixel{129, 6, 250, c.alpha};
    EXPECT_EQ(LoadedBottomLeftPixel(PngFormat(), png), loaded) << int(first_type);
    EXPECT_TRUE(BottomLeftMatchesDecoding(png)) << int(first_type);
  }
}

// The heights put the last row into each of the passes that start at
// column 0: y = h - 1 odd is pass 7, 2 mod 4 pass 5, 4 mod 8 pass 3, and
// 0 mod 8 pass 1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PngBottomLeftBuilt,
    ::testing::Values(BottomLeftCase{"Opaque", 9, 6, false, 255},
                      BottomLeftCase{"Transparent", 9, 6, false, 0},
                      BottomLeftCase{"HalfTransparent", 9, 6, false, 128},
                      BottomLeftCase{"OneColumn", 1, 7, false, 255},
                      BottomLeftCase{"OneRow", 5, 1, false, 0},
                      BottomLeftCase{"Adam7Pass7", 9, 8, true, 255},
                      BottomLeftCase{"Adam7Pass5", 3, 7, true, 0},
                      BottomLeftCase{"Adam7Pass3", 10, 5, true, 255},
                      BottomLeftCase{"Adam7Pass1", 2, 9, true, 0},
                      BottomLeftCase{"Adam7OnePixel", 1, 1, true, 255}),
    ParamName{});

TEST(PngBottomLeft, FailsWhereTheRowsFailEvenBelowTheLastRow) {
  // The image data runs short, has a bad filter type in a row the pixel
  // does not depend on, or has a broken Adler-32.
  const ByteVec shorter = Rows({0, 255, 0, 0, 0, 255});
  // Three grey rows of one pixel: the middle one has filter type 5, and the last has type 0 with
  // the value 3. The wanted pixel needs nothing from the rows above it, yet the file must still be
  // refused.
  const ByteVec bad_filter = MakePng(1, 3, 8, 0, {0, 1, 5, 2, 0, 3});
  // The lost byte is the blue of the second pixel, so the bottom-left one is complete when the
  // data run out. The quick way must not return it before the remaining data have been judged.
  EXPECT_TRUE(test::FailsWith([&] { (void)PngBottomLeftPixel(shorter, {}); }, FailureKind::Corrupt,
                              "png: not enough image data"));
  EXPECT_TRUE(test::FailsWith([&] { (void)PngBottomLeftPixel(bad_filter, {}); },
                              FailureKind::Corrupt, "png: bad filter"));
  // The Adler-32 stands after all the rows, so the stream has to be read to its very end, although
  // the pixel is known by then.
  EXPECT_TRUE(test::FailsWith([&] { (void)PngBottomLeftPixel(BadAdler(), {}); },
                              FailureKind::Corrupt, "png: bad zlib data"));
  // One byte is left over after the last row, which is found only by looking past the end of the
  // image.
  EXPECT_TRUE(test::FailsWith([&] { (void)PngBottomLeftPixel(Rows({0, 255, 0, 0, 0, 255, 0, 0}), {}); },
                              FailureKind::Corrupt, "png: too much image data"));
}

}  // namespace
}  // namespace qim

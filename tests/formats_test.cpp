/*
 * Checks how an image's format is picked from its file name and leading bytes, and what the loader
 * reports when the pick leads nowhere. A table of small hand-built inputs, mostly a few signature
 * bytes padded with zeros, goes through ChooseFormat one row at a time. The later tests walk
 * ImageFormats() itself, so a row added to that table is drawn into them without an edit here. Row
 * order matters throughout: it settles equal scores, and the list of refused formats is compared
 * in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/codecs/formats.h"
#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"
#include "tests/format_cases.h"

namespace qim {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Zero-fills up to size but never cuts: a head longer than size keeps its full length. The length
// is part of the input, because some signatures are judged against it: the pdn row's 4 stays
// within the 64 bytes, while 0xFF (255) in pdn_header_past_end points beyond them.
ByteVec Padded(const ByteVec& head, std::size_t size = 64) {
  ByteVec d(std::max(size, head.size()), 0);
  std::copy(head.begin(), head.end(), d.begin());
  return d;
}

// The name becomes part of the gtest name through ParamName, so each row needs a distinct one.
struct ChoiceCase {
  std::string name, file_name;
  ByteVec data;
  std::string expected;  // empty: no format scores
};

// gtest finds this by argument-dependent lookup and prints the row's name in a failure instead of
// its raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChooseFormatTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseFormatTest, PicksTheHighestScoreAndEarlierRowOnTies) {
  const ChoiceCase& c = GetParam();
  const ImageFormat* f = ChooseFormat(c.file_name, c.data);
  // A null result is turned into an empty string, so "no format" can be compared like any other
  // answer without dereferencing null.
  EXPECT_EQ(f ? std::string(f->name) : std::string(), c.expected);
}

const ByteVec kPngSig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Stores total little-endian in bytes 2 to 5 and makes the file exactly that long, so 40 gives 28
// 00 00 00 hex in a 40-byte file. A total under 6 would write past the buffer.
ByteVec BmpWithSizeField(std::uint32_t total) {
  ByteVec d = Padded({0x42, 0x4D}, total);
  for (std::size_t i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  return d;
}

ByteVec LazPaintHeader() {
  ByteVec d(8 + 40 + 16, 0);
  const char magic[] = "LazPaint";
  // Copies the eight letters only, leaving out the literal's terminating zero.
  std::copy(magic, magic + 8, d.begin());
  d[8 + 4] = 10;  // d1 within the file size
  return d;
}

// Rows often come in pairs that differ in one detail, so a failure points at one rule. A bare FF
// D8 scores 1, the same as the .png extension, and the tie goes to JPEG; the longer FF D8 FF E0
// scores 2 and wins outright. The two TGA rows differ only in byte 7, 24 against 15.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseFormatTest,
    ::testing::Values(
        ChoiceCase{"png_named_jpg", "a.jpg", Padded(kPngSig), "PNG"},
        ChoiceCase{"jfif_named_png", "a.png", Padded({0xFF, 0xD8, 0xFF, 0xE0}), "JPEG"},
        ChoiceCase{"weak_jpeg_ties_png_extension", "a.png", Padded({0xFF, 0xD8}), "JPEG"},
        ChoiceCase{"short_file_goes_by_extension", "a.png", {0x89, 0x50, 0x4E}, "PNG"},
        ChoiceCase{"short_png_signature_does_not_count", "a", {0x89, 0x50, 0x4E, 0x47}, ""},
        ChoiceCase{"empty_without_extension", "noext", {}, ""},
        ChoiceCase{"upper_case_extension", "PHOTO.JPEG", {}, "JPEG"},
        ChoiceCase{"dot_first_is_no_extension", "dir/.png", {}, ""},
        ChoiceCase{"extension_of_last_component_only", "dir.png/file", {}, ""},
        ChoiceCase{"last_dot_counts", "a.png.gif", {}, "GIF"},
        ChoiceCase{"gif89a", "x", Padded({'G', 'I', 'F', '8', '9', 'a'}), "GIF"},
        ChoiceCase{"bmp_size_field_matches", "x", BmpWithSizeField(40), "BMP"},
        ChoiceCase{"bmp_magic_alone", "x", Padded({0x42, 0x4D}), "BMP"},
        ChoiceCase{"miomap_without_extension", "x", Padded({0x52, 0x4C, 0x01, 0x00}, 8), "MioMap"},
        ChoiceCase{"miomap_beats_bmp_extension", "x.bmp", Padded({0x52, 0x4C, 0x01, 0x00}, 8),
                   "MioMap"},
        ChoiceCase{"miomap_weak_ties_bmp_extension", "x.bmp",
                   Padded({0x52, 0x4C, 0x05, 0x00}, 8), "BMP"},
        ChoiceCase{"ico", "x", Padded({0, 0, 1, 0, 1, 0}), "ICO"},
        ChoiceCase{"cur", "x", Padded({0, 0, 2, 0, 1, 0}), "CUR"},
        ChoiceCase{"ico_without_entries", "x", Padded({0, 0, 1, 0, 0, 0}), ""},
        ChoiceCase{"pcx", "x", Padded({0x0A, 5, 1, 8}), "PCX"},
        ChoiceCase{"pcx_bad_bits", "x", Padded({0x0A, 5, 1, 3}), ""},
        ChoiceCase{"pdn", "x", Padded({'P', 'D', 'N', '3', 4, 0, 0, 0x3C}), "Paint.NET"},
        ChoiceCase{"pdn_header_past_end", "x", Padded({'P', 'D', 'N', '3', 0xFF, 0, 0, 0x3C}), ""},
        ChoiceCase{"lazpaint", "x", LazPaintHeader(), "LazPaint"},
        ChoiceCase{"ora", "x", Padded({'P', 'K', 3, 4}), "OpenRaster"},
        ChoiceCase{"oxo", "x", Padded({'o', 'X', 'o', ' ', 1, 0, 0, 0}), "oXo"},
        ChoiceCase{"psd", "x", Padded({'8', 'B', 'P', 'S', 0, 1}), "PSD"},
        // Colour-mapped type 1 with 24-bit entries, 8 bits per pixel.
        ChoiceCase{"tga", "x", Padded({0, 1, 1, 0, 0, 2, 0, 24, 0, 0, 0, 0, 1, 0, 1, 0, 8, 0}),
                   "TGA"},
        ChoiceCase{"tga_bad_map_entry_size", "x",
                   Padded({0, 1, 1, 0, 0, 2, 0, 15, 0, 0, 0, 0, 1, 0, 1, 0, 8, 0}), ""},
        ChoiceCase{"tiff_le", "x", Padded({'I', 'I', 42, 0}), "TIFF"},
        ChoiceCase{"tiff_be", "x.tif", Padded({'M', 'M', 0, 42}), "TIFF"},
        ChoiceCase{"xwd_by_extension_only", "x.xwd", Padded({0, 0, 0, 100}), "XWD"},
        ChoiceCase{"xpm", "x", Padded({'/', '*', ' ', 'X', 'P', 'M', ' ', '*'}), "XPM"},
        ChoiceCase{"xpm2", "x", Padded({'!', ' ', 'X', 'P', 'M', '2'}), "XPM"},
        ChoiceCase{"pnm", "x", Padded({'P', '6', '\n'}), "PNM"},
        ChoiceCase{"pnm_needs_newline", "x", Padded({'P', '6', ' '}), ""},
        ChoiceCase{"pgm_extension", "x.pgm", Padded({'P', '5', ' '}), "PNM"},
        ChoiceCase{"svg", "x", Padded({'<', 's', 'v', 'g', ' '}), "SVG"},
        ChoiceCase{"webp", "x", Padded({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}),
                   "WebP"},
        ChoiceCase{"riff_not_webp", "x", Padded({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}),
                   ""}),
    test::ParamName{});

TEST(DecodeImageData, RefusedAndUnknownFormatsFail) {
  for (const ImageFormat& f : ImageFormats()) {
    // A null decode pointer marks a format that is recognised but refused.
    if (f.decode != nullptr) continue;
    std::string name = "x";
    // The extension is appended as it stands, so the table's entries must carry their own dot.
    // With no data, the extension alone selects the format.
    name += f.extensions[0];
    EXPECT_TRUE(test::FailsWith([&] { (void)DecodeImageData(name, {}); },
                                FailureKind::Unsupported, "format not supported"))
        << f.name;
  }
  EXPECT_TRUE(test::FailsWith([] { (void)DecodeImageData("noext", {}); },
                              FailureKind::Unsupported, "unknown format"));
  // Judged by the extension alone, then refused by the decoder's own check.
  EXPECT_TRUE(test::FailsWith([] { (void)DecodeImageData("a.png", {}); }, FailureKind::Truncated,
                              "png: bad signature"));
  // The two-byte start ties with .png and JPEG wins, so the error comes from the JPEG decoder,
  // whose signature check asks for more than the chooser does.
  EXPECT_TRUE(test::FailsWith([] { (void)DecodeImageData("a.png", Padded({0xFF, 0xD8}, 100)); },
                              FailureKind::Corrupt, "jpeg: bad signature"));
}

TEST(FormatTable, RefusesExactlyTheFiveUnsupportedFormats) {
  std::vector<std::string> refused;
  for (const ImageFormat& f : ImageFormats())
    if (f.decode == nullptr) refused.emplace_back(f.name);
  // Vectors compare in order, so moving one of these rows in the table fails here too.
  EXPECT_EQ(refused, (std::vector<std::string>{"Paint.NET", "OpenRaster", "oXo", "TIFF", "SVG"}));
}

// A large origin's format is told from its first bytes alone where those
// settle it: a file that starts as a PNG or a JPEG is the format the whole
// file would be, whatever its extension and whatever follows the start.
TEST(ChooseFormatFromStart, AgreesWithTheWholeFileWhereItDecides) {
  const std::vector<std::vector<std::uint8_t>> starts = {
      {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},  // PNG
      {0xFF, 0xD8, 0xFF, 0xE0},                          // JPEG, scoring 2
      {0xFF, 0xD8, 0x00, 0x10},                          // JPEG, scoring 1
  };
  // Each known extension is tried against each start, so a rival format gets whatever score its
  // extension earns. Empty extensions are skipped because they would only repeat "origin".
  std::vector<std::string> names = {"origin", "origin.JPG"};
  for (const ImageFormat& format : ImageFormats())
    for (const std::string_view extension : format.extensions)
      if (!extension.empty()) names.push_back("origin" + std::string(extension));
  for (const auto& start : starts) {
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x02}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> whole = start;
      // The length must be at least kFormatStartBytes, or the prefix taken next would not exist.
      whole.resize(70000, fill);
      const Bytes first = Bytes(whole).first(kFormatStartBytes);
      for (const std::string& name : names) {
        SCOPED_TRACE(name + ", start " + std::to_string(start[0]) + ", fill " +
                     std::to_string(fill));
        const ImageFormat* chosen = ChooseFormatFromStart(name, first);
        ASSERT_NE(chosen, nullptr);
        // Compares pointers, so both calls must return the same table row, not merely rows with
        // equal names.
        EXPECT_EQ(chosen, ChooseFormat(name, whole));
      }
    }
  }
  // Null means the start does not settle the format: neither the BM bytes nor the .jpg extension
  // is enough for an answer here.
  std::vector<std::uint8_t> other = {'B', 'M'};
  other.resize(kFormatStartBytes);
  EXPECT_EQ(ChooseFormatFromStart("origin.jpg", other), nullptr);
}

}  // namespace
}  // namespace qim

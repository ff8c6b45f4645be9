/*
 * Checks which format eight-byte files beginning with "RL" are given to, and that decoding them is
 * refused. Each case hands the same name and bytes to ChooseFormat and then to DecodeImageData, so
 * a wrong choice and a wrong refusal show as separate failures.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/codecs/formats.h"
#include "raster/codecs/image_file.h"
#include "raster/raster_error.h"

namespace qim {
namespace {

struct MioMapCase {
  const char* name;
  const char* file_name;
  std::vector<std::uint8_t> bytes;
  const char* chosen_format;
  const char* reason;  // null: any failure will do
};

void PrintTo(const MioMapCase& c, std::ostream* os) { *os << c.name; }

class MioMapLoad : public ::testing::TestWithParam<MioMapCase> {};

TEST_P(MioMapLoad, IsRecognisedAndRefused) {
  const MioMapCase& c = GetParam();
  const ImageFormat* format = ChooseFormat(c.file_name, c.bytes);
  // Fatal, since the next line reads through the pointer.
  ASSERT_NE(format, nullptr);
  // For "x.bmp", bytes 52 4C 01 00 score 2 for MioMap against 1 for BMP, while 52 4C 05 00 score 1
  // for each and go to BMP.
  EXPECT_EQ(format->name, c.chosen_format);
  try {
    DecodeImageData(c.file_name, c.bytes);
    // Reached only when decoding returns; an exception of another type is not caught here and
    // fails the test too.
    ADD_FAILURE() << "loaded";
  } catch (const RasterError& e) {
    if (c.reason != nullptr) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

// Scores: "RL" gives MioMap 1, and 1 more when byte 2 is below 2 and byte 3 is 0;
// ".bmp" gives BMP 1, and a tie goes to BMP, the earlier format.
INSTANTIATE_TEST_SUITE_P(
    Cases, MioMapLoad,
    ::testing::Values(
        MioMapCase{"NoExtension", "map", {0x52, 0x4C, 0x01, 0x00, 0, 0, 0, 0}, "MioMap",
                   "miomap: layout not documented"},
        MioMapCase{"VersionZero", "map", {0x52, 0x4C, 0x00, 0x00, 0, 0, 0, 0}, "MioMap",
                   "miomap: layout not documented"},
        MioMapCase{"BmpNameStillMioMap", "x.bmp", {0x52, 0x4C, 0x01, 0x00, 0, 0, 0, 0}, "MioMap",
                   "miomap: layout not documented"},
        MioMapCase{"UnknownVariant", "map", {0x52, 0x4C, 0x02, 0x00, 0, 0, 0, 0}, "MioMap",
                   "miomap: bad header"},
        MioMapCase{"TieGoesToBmp", "x.bmp", {0x52, 0x4C, 0x05, 0x00, 0, 0, 0, 0}, "BMP", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qim

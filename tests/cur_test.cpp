#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raster/codecs/image_file.h"
#include "tests/reference_pixels.h"
#include "tests/test_support.h"

namespace qim {
namespace {

struct CurCase {
  const char* file;      // in tests/fixtures/cur: an ICO fixture with type 2 and a hotspot
  const char* load_as;   // the name the loader sees
  const char* expected;  // winicontopam's reading of the icon it was patched from
};

std::ostream& operator<<(std::ostream& os, const CurCase& c) {
  return os << c.file << " as '" << c.load_as << "'";
}

class CurFiles : public ::testing::TestWithParam<CurCase> {};

TEST_P(CurFiles, DecodeLikeTheIconTheyWereMadeFrom) {
  const CurCase& c = GetParam();
  const TBitmap b =
      DecodeImageData(c.load_as, test::ReadFile(test::Fixture(std::string("cur/") + c.file)));
  test::ExpectMatchesReference(b, 5, 3,
                               test::ReadFile(test::Fixture(std::string("ico/") + c.expected)), 4);
}

// Without an extension the content test alone picks CUR; named .ico, ICO wins
// the tie and reads the cursor alike.
INSTANTIATE_TEST_SUITE_P(Fixtures, CurFiles,
                         ::testing::Values(CurCase{"rgba32.cur", "x.cur", "rgba32.rgba"},
                                           CurCase{"rgba32.cur", "x", "rgba32.rgba"},
                                           CurCase{"pal4_mask.cur", "x.cur", "pal4_mask.rgba"},
                                           CurCase{"pal4_mask.cur", "x.ico", "pal4_mask.rgba"}));

}  // namespace
}  // namespace qim

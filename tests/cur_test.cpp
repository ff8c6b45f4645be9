#include <gtest/gtest.h>

#include <vector>

#include "tests/format_cases.h"

namespace qim {
namespace {

using namespace test;

class CurFiles : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CurFiles, DecodeLikeTheIconTheyWereMadeFrom) { ExpectDecodes(GetParam()); }

// Each file is an ICO fixture with type 2 and a hotspot; the expected pixels
// are winicontopam's reading of the icon it was patched from. Without an
// extension the content test alone picks CUR; named .ico, ICO wins the tie
// and reads the cursor alike.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CurFiles,
    ::testing::Values(
        Decodes("Rgba32", FromFixture("cur/rgba32.cur"), Reference("ico/rgba32.rgba", 5, 3)),
        Decodes("Rgba32WithoutExtension", LoadedAs(FromFixture("cur/rgba32.cur"), "x"),
                Reference("ico/rgba32.rgba", 5, 3)),
        Decodes("Pal4Mask", FromFixture("cur/pal4_mask.cur"),
                Reference("ico/pal4_mask.rgba", 5, 3)),
        Decodes("Pal4MaskNamedIco", LoadedAs(FromFixture("cur/pal4_mask.cur"), "x.ico"),
                Reference("ico/pal4_mask.rgba", 5, 3))),
    ParamName{});

}  // namespace
}  // namespace qim

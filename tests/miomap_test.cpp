#include <gtest/gtest.h>

#include "tests/format_cases.h"

namespace qim {
namespace {

using namespace test;

class MioMapLoad : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MioMapLoad, IsRecognisedAndRefused) { ExpectRefused(GetParam()); }

// Scores: "RL" gives MioMap 1, and 1 more when byte 2 is below 2 and byte 3
// is 0; ".bmp" gives BMP 1, and a tie goes to BMP, the earlier format. The
// reason shows which decoder was asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MioMapLoad,
    ::testing::Values(
        Refused("NoExtension", FromBytes("map", {0x52, 0x4C, 0x01, 0x00, 0, 0, 0, 0}),
                FailureKind::Unsupported, "miomap: layout not documented"),
        Refused("VersionZero", FromBytes("map", {0x52, 0x4C, 0x00, 0x00, 0, 0, 0, 0}),
                FailureKind::Unsupported, "miomap: layout not documented"),
        Refused("BmpNameStillMioMap", FromBytes("x.bmp", {0x52, 0x4C, 0x01, 0x00, 0, 0, 0, 0}),
                FailureKind::Unsupported, "miomap: layout not documented"),
        Refused("UnknownVariant", FromBytes("map", {0x52, 0x4C, 0x02, 0x00, 0, 0, 0, 0}),
                FailureKind::Corrupt, "miomap: bad header"),
        Refused("TieGoesToBmp", FromBytes("x.bmp", {0x52, 0x4C, 0x05, 0x00, 0, 0, 0, 0}),
                FailureKind::Corrupt, "bmp: bad signature")),
    ParamName{});

}  // namespace
}  // namespace qim

/*
 * Checks ParseInteger against a table of texts, each paired with the 32-bit value it must give or
 * with an empty optional where it must be refused. One parameterized test compares the two, and
 * two instantiations feed it, one for accepted and one for refused texts. The test names are built
 * from the texts themselves, so a failing case can be read off its name.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "front_end/integer_syntax.h"

namespace qim {
namespace {

struct IntegerCase {
  std::string text;
  std::optional<std::int32_t> expected;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// The text itself, spelled out where GoogleTest allows only letters, digits
// and '_': "-$1" is MinusDollar1, a run of spaces Spaces<N>_.
std::string SpelledOut(const std::string& text) {
  if (text.empty()) return "Empty";
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ') {
      // Up to three spaces become as many underscores, so "  42" is __42; the 253-space case
      // becomes Spaces253_42, where the closing underscore keeps the count apart from the digits.
      std::size_t run = 1;
      while (i + run < text.size() && text[i + run] == ' ') ++run;
      name += run > 3 ? "Spaces" + std::to_string(run) + "_" : std::string(run, '_');
      i += run;
      continue;
    }
    switch (c) {
      case '\t': name += "Tab"; break;
      case '$': name += "Dollar"; break;
      case '&': name += "Amp"; break;
      case '%': name += "Percent"; break;
      case '+': name += "Plus"; break;
      case '-': name += "Minus"; break;
      case '.': name += "Dot"; break;
      // std::isalnum is undefined for negative values other than EOF, hence the cast for a plain
      // char that may be signed.
      default: name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    ++i;
  }
  return name;
}

// GoogleTest wants names unique within an instantiation, so two texts in one list must not spell
// out alike.
std::string CaseName(const ::testing::TestParamInfo<IntegerCase>& info) {
  return SpelledOut(info.param.text);
}

class IntegerSyntaxTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerSyntaxTest, ParsesOrRefuses) {
  EXPECT_EQ(ParseInteger(GetParam().text), GetParam().expected);
}

// 2147483648 does not fit a 32-bit int, so the minimum is reached by subtraction.
constexpr std::int32_t kMin = -2147483647 - 1;

// Decimal texts must lie in the signed range, while prefixed ones may fill all 32 bits: $FFFFFFFF
// is -1, and its negation -$FFFFFFFF is 1.
INSTANTIATE_TEST_SUITE_P(
    Accepted, IntegerSyntaxTest,
    ::testing::Values(
        IntegerCase{"42", 42}, IntegerCase{"  42", 42}, IntegerCase{"\t \t42", 42},
        IntegerCase{"+7", 7}, IntegerCase{"-5", -5}, IntegerCase{"0100", 100},
        IntegerCase{"0", 0}, IntegerCase{"-0", 0},
        IntegerCase{"$64", 100}, IntegerCase{"x64", 100}, IntegerCase{"X64", 100},
        IntegerCase{"0x64", 100}, IntegerCase{"0X64", 100}, IntegerCase{"&144", 100},
        IntegerCase{"%1100100", 100}, IntegerCase{"$aBcDeF", 0xABCDEF},
        IntegerCase{"2147483647", 2147483647}, IntegerCase{"-2147483648", kMin},
        IntegerCase{"$7FFFFFFF", 2147483647}, IntegerCase{"$80000000", kMin},
        IntegerCase{"$FFFFFFFF", -1}, IntegerCase{"$00000000FFFFFFFF", -1},
        IntegerCase{"-$1", -1}, IntegerCase{"-$FFFFFFFF", 1}, IntegerCase{"-$80000000", kMin},
        IntegerCase{"&37777777777", -1},
        IntegerCase{"%11111111111111111111111111111111", -1},
        IntegerCase{" -x10", -16},
        IntegerCase{std::string(253, ' ') + "42", 42}),  // exactly 255 characters
    CaseName);

// $100000000 and &40000000000 are both 2^32, one past what 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Refused, IntegerSyntaxTest,
    ::testing::Values(
        IntegerCase{"", std::nullopt}, IntegerCase{"  ", std::nullopt},
        IntegerCase{"42 ", std::nullopt}, IntegerCase{"4.5", std::nullopt},
        IntegerCase{"abc", std::nullopt}, IntegerCase{"+", std::nullopt},
        IntegerCase{"-", std::nullopt}, IntegerCase{"$", std::nullopt},
        IntegerCase{"0x", std::nullopt}, IntegerCase{"x", std::nullopt},
        IntegerCase{"&8", std::nullopt}, IntegerCase{"%2", std::nullopt},
        IntegerCase{"$G", std::nullopt}, IntegerCase{"1e3", std::nullopt},
        IntegerCase{"00x1", std::nullopt}, IntegerCase{"$-1", std::nullopt},
        IntegerCase{"+-1", std::nullopt}, IntegerCase{"+ 1", std::nullopt},
        IntegerCase{"2147483648", std::nullopt}, IntegerCase{"-2147483649", std::nullopt},
        IntegerCase{"99999999999999999999", std::nullopt},
        IntegerCase{"$100000000", std::nullopt}, IntegerCase{"&40000000000", std::nullopt},
        IntegerCase{"%100000000000000000000000000000000", std::nullopt},
        IntegerCase{std::string(254, ' ') + "42", std::nullopt}),  // 256 characters
    CaseName);

}  // namespace
}  // namespace qim

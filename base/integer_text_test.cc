/*
 * Runs one table of texts through the three ways to read integer text. ParseIntegerText is
 * compared directly with the expected optional, and the other two must agree with it: the fallback
 * appears exactly where the table expects nothing, and there the throwing form must raise
 * base::Error with the text quoted. A new rule or edge case needs only a new row.
 */
#include "base/integer_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct IntegerTextCase {
  const char* name;
  std::string text;
  std::optional<std::int32_t> expected;  // nothing: not integer text
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages.
void PrintTo(const IntegerTextCase& c, std::ostream* os) { *os << c.name; }

// Names become part of the test names, so they must be unique and hold only letters and digits.
// The limits come in pairs on both sides of the edge: 2147483647 is read, 2147483648 only with a
// minus. For "-$FFFFFFFF" the 32 bits are subtracted from zero, which leaves 1.
const IntegerTextCase kCases[] = {
    {"Zero", "0", 0},
    {"Decimal", "42", 42},
    {"LeadingZeros", "007", 7},
    {"ManyLeadingZeros", "000000000000000000042", 42},
    {"PlusSign", "+5", 5},
    {"MinusSign", "-5", -5},
    {"MinusZero", "-0", 0},
    {"LeadingSpacesSkipped", "   12", 12},
    {"SpacesBeforeSign", "  -12", -12},
    {"DecimalMax", "2147483647", kMax},
    {"DecimalMin", "-2147483648", kMin},
    {"DecimalAboveMax", "2147483648", std::nullopt},
    {"DecimalBelowMin", "-2147483649", std::nullopt},
    {"PlusAboveMax", "+2147483648", std::nullopt},
    {"HugeDecimal", "99999999999999999999", std::nullopt},
    {"HexDollar", "$10", 16},
    {"HexLowerX", "x1f", 31},
    {"HexUpperX", "X1F", 31},
    {"HexZeroLowerX", "0x10", 16},
    {"HexZeroUpperX", "0X10", 16},
    {"HexMixedCase", "$aBcD", 0xABCD},
    {"HexAllOnesIsMinusOne", "$FFFFFFFF", -1},
    {"HexHighBitIsNegative", "$80000000", kMin},
    {"HexMaxPositive", "$7FFFFFFF", kMax},
    {"HexLeadingZeros", "$000000000001", 1},
    {"HexOver32Bits", "$100000000", std::nullopt},
    {"NegatedHex", "-$1", -1},
    {"NegatedHexAllOnes", "-$FFFFFFFF", 1},
    {"NegatedHexMostNegativeWraps", "-$80000000", kMin},
    {"PlusHex", "+0x10", 16},
    {"SpacesBeforeHex", "  $10", 16},
    {"Empty", "", std::nullopt},
    {"OnlySpaces", "   ", std::nullopt},
    {"SignAlone", "-", std::nullopt},
    {"PlusAlone", "+", std::nullopt},
    {"DollarAlone", "$", std::nullopt},
    {"XAlone", "x", std::nullopt},
    {"ZeroXAlone", "0x", std::nullopt},
    {"SignPrefixAlone", "-$", std::nullopt},
    {"TrailingSpace", "12 ", std::nullopt},
    {"TrailingLetter", "12a", std::nullopt},
    {"HexDigitInDecimal", "1F", std::nullopt},
    {"NonHexAfterPrefix", "$1G", std::nullopt},
    {"SpaceAfterSign", "- 5", std::nullopt},
    {"TwoSigns", "--5", std::nullopt},
    {"SignAfterPrefix", "$-1", std::nullopt},
    {"LeadingTab", "\t5", std::nullopt},
    {"DecimalPoint", "1.0", std::nullopt},
    {"Word", "abc", std::nullopt},
    {"TrueIsNotANumber", "true", std::nullopt},
};

class IntegerTextTest : public testing::TestWithParam<IntegerTextCase> {};

TEST_P(IntegerTextTest, ReadsExactlyTheIntegerTextRule) {
  const IntegerTextCase& c = GetParam();
  EXPECT_EQ(ParseIntegerText(c.text), c.expected);
  // 9192 is no row's expected value, so a fallback returned for valid text would show up as a
  // mismatch.
  EXPECT_EQ(IntegerTextOr(c.text, 9192), c.expected.value_or(9192));
  if (c.expected) {
    EXPECT_EQ(IntegerTextOrThrow(c.text), *c.expected);
  } else {
    try {
      IntegerTextOrThrow(c.text);
      // Reached only when the call returned normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no error for '" << c.text << "'";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "'" + c.text + "' is not a valid integer value");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<IntegerTextCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace base

/*
 * Checks the conversions from three sides: chosen bytes against their exact UTF-16 and UTF-8
 * forms, all 256 byte values through full round trips, and text without a Windows-1252 form
 * against its question marks. The first and last run as parameterised tables, where each row is a
 * test of its own named after its first field. Case folding has a separate test at the end.
 */
#include "base/cp1252.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct ByteCase {
  const char* name;
  unsigned char byte;
  char16_t code_point;
  // A std::string because the Nul row holds a zero byte, which would end a C string.
  std::string utf8;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of a dump
// of its bytes.
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

// The rows cover the edges of each rule: one-, two- and three-byte UTF-8, the five undefined
// bytes, and both sides of the 0x80 to 0x9F block (0x7F and 0xA0).
const ByteCase kByteCases[] = {
    {"Nul", 0x00, 0x0000, std::string(1, '\0')},
    {"Ascii", 'A', u'A', "A"},
    {"Delete", 0x7F, 0x007F, "\x7F"},
    {"Euro", 0x80, 0x20AC, "\xE2\x82\xAC"},
    {"Undefined81", 0x81, 0x0081, "\xC2\x81"},
    {"LowQuote", 0x82, 0x201A, "\xE2\x80\x9A"},
    {"FHook", 0x83, 0x0192, "\xC6\x92"},
    {"Ellipsis", 0x85, 0x2026, "\xE2\x80\xA6"},
    {"Circumflex", 0x88, 0x02C6, "\xCB\x86"},
    {"SCaron", 0x8A, 0x0160, "\xC5\xA0"},
    {"OeLigature", 0x8C, 0x0152, "\xC5\x92"},
    {"Undefined8D", 0x8D, 0x008D, "\xC2\x8D"},
    {"ZCaron", 0x8E, 0x017D, "\xC5\xBD"},
    {"Undefined8F", 0x8F, 0x008F, "\xC2\x8F"},
    {"Undefined90", 0x90, 0x0090, "\xC2\x90"},
    {"LeftQuote", 0x91, 0x2018, "\xE2\x80\x98"},
    {"EnDash", 0x96, 0x2013, "\xE2\x80\x93"},
    {"EmDash", 0x97, 0x2014, "\xE2\x80\x94"},
    {"Tilde", 0x98, 0x02DC, "\xCB\x9C"},
    {"TradeMark", 0x99, 0x2122, "\xE2\x84\xA2"},
    {"Undefined9D", 0x9D, 0x009D, "\xC2\x9D"},
    {"YDiaeresisUpper", 0x9F, 0x0178, "\xC5\xB8"},
    {"NoBreakSpace", 0xA0, 0x00A0, "\xC2\xA0"},
    {"AAcuteLower", 0xE1, 0x00E1, "\xC3\xA1"},
    {"ATildeLower", 0xE3, 0x00E3, "\xC3\xA3"},
    {"YDiaeresisLower", 0xFF, 0x00FF, "\xC3\xBF"},
};

class Cp1252ByteTest : public testing::TestWithParam<ByteCase> {};

TEST_P(Cp1252ByteTest, ConvertsBothWays) {
  const ByteCase& c = GetParam();
  const std::string byte(1, static_cast<char>(c.byte));
  EXPECT_EQ(Cp1252ToUtf16(byte), std::u16string(1, c.code_point));
  EXPECT_EQ(Cp1252ToUtf8(byte), c.utf8);
  EXPECT_EQ(Utf16ToCp1252(std::u16string(1, c.code_point)), byte);
  EXPECT_EQ(Utf8ToCp1252(c.utf8), byte);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Cp1252ByteTest, testing::ValuesIn(kByteCases),
                         [](const testing::TestParamInfo<ByteCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in its
                           // table and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(Cp1252Test, EveryByteSurvivesBothRoundTrips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::u16string utf16 = Cp1252ToUtf16(all);
  // One unit per byte; a different count would make the round trips below meaningless, so the test
  // stops here.
  ASSERT_EQ(utf16.size(), 256u);
  EXPECT_EQ(Utf16ToCp1252(utf16), all);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
  EXPECT_EQ(Cp1252ToUtf8("Usu\xE1rio n\xE3o adicionado..."), "Usu\xC3\xA1rio n\xC3\xA3o adicionado...");
}

// The UTF-16 and UTF-8 halves are checked independently. In some rows they hold different inputs,
// and an empty UTF-16 text simply converts to an empty string.
struct UnmappableCase {
  const char* name;
  std::u16string utf16;
  std::string from_utf16;
  std::string utf8;
  std::string from_utf8;
};

void PrintTo(const UnmappableCase& c, std::ostream* os) { *os << c.name; }

// A literal is split after a hex escape when the next character is itself a hex digit, as with
// "\x96" "b"; otherwise the escape would take in the b. The number of question marks matters: a
// valid four-byte character gives one, but the three bytes of an encoded surrogate give three.
const UnmappableCase kUnmappableCases[] = {
    // C1 controls whose byte stands for another character.
    {"C1ControlOfEuroByte", u"\u0080", "?", "\xC2\x80", "?"},
    {"C1ControlOfQuoteByte", u"\u0091", "?", "\xC2\x91", "?"},
    {"Cyrillic", u"a\u0416b", "a?b", "a\xD0\x96" "b", "a?b"},
    {"BeyondBasicPlaneIsOneCharacter", u"x\U0001F600y", "x?y", "x\xF0\x9F\x98\x80y", "x?y"},
    // Broken input: each bad unit or byte becomes '?'.
    {"LoneSurrogate", std::u16string{u'a', char16_t{0xD800}}, "a?", "a\xED\xA0\x80", "a???"},
    {"SwappedSurrogates", std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "??", "\xC3", "?"},
    {"StrayContinuation", u"", "", "\x80" "a", "?a"},
    {"Overlong", u"", "", "\xC0\xAF", "??"},
};

class Cp1252UnmappableTest : public testing::TestWithParam<UnmappableCase> {};

TEST_P(Cp1252UnmappableTest, BecomesQuestionMark) {
  const UnmappableCase& c = GetParam();
  EXPECT_EQ(Utf16ToCp1252(c.utf16), c.from_utf16);
  EXPECT_EQ(Utf8ToCp1252(c.utf8), c.from_utf8);
}

INSTANTIATE_TEST_SUITE_P(Characters, Cp1252UnmappableTest, testing::ValuesIn(kUnmappableCases),
                         [](const testing::TestParamInfo<UnmappableCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Cp1252Test, FoldsLetterCaseOfTheCodePage) {
  EXPECT_EQ(FoldCaseCp1252("Servidor DB FID \xC1\xC7\xD5\x8A\x8C\x8E\x9F"),
            "servidor db fid \xE1\xE7\xF5\x9A\x9C\x9E\xFF");
  // Not letters: the times and division signs, digits, punctuation, lower case already.
  EXPECT_EQ(FoldCaseCp1252("\xD7\xF7\xDF 09[]=_\xE1"), "\xD7\xF7\xDF 09[]=_\xE1");
  EXPECT_TRUE(EqualsIgnoringCaseCp1252("Porta", "pORTA"));
  // The accented pair 0xC3 and 0xE3 must match, which ASCII-only folding would miss.
  EXPECT_TRUE(EqualsIgnoringCaseCp1252("Precis\xC3o", "precis\xE3o"));
  // One text is a prefix of the other, so only the length check tells them apart.
  EXPECT_FALSE(EqualsIgnoringCaseCp1252("Porta", "Porta2"));
  EXPECT_FALSE(EqualsIgnoringCaseCp1252("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are no letters
}

}  // namespace
}  // namespace base

#pragma once
// ASCII text rules that must not depend on a locale: the blanks around names and
// values of profile files and HTTP headers, and the letter case of HTTP names and
// command-line switches, which are plain ASCII. Bytes outside ASCII are left as
// they are (Windows-1252 letter case is base/cp1252.h's).
#include <string_view>

namespace base {

// Space and horizontal tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The text without the blanks at either end.
std::string_view TrimBlanks(std::string_view text);

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace base

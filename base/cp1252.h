#pragma once
// Windows-1252, the code page of every text the program writes or reads in files.
// Internally all texts are Windows-1252 bytes in std::string; these convert at the
// edges (the Qt view, standard output, the engine's UTF-16 FIR text).
#include <string>
#include <string_view>

namespace base {

std::u16string Cp1252ToUtf16(std::string_view bytes);
std::string Cp1252ToUtf8(std::string_view bytes);
// Characters with no Windows-1252 byte become '?'.
std::string Utf16ToCp1252(std::u16string_view text);
std::string Utf8ToCp1252(std::string_view text);

}  // namespace base

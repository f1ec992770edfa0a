#pragma once
// Windows-1252, the code page of every text the program writes or reads in files.
// Internally all texts are Windows-1252 bytes in std::string; these convert at the
// edges (the Qt view, standard output, the engine's UTF-16 FIR text).
#include <string>
#include <string_view>

namespace base {

std::u16string Cp1252ToUtf16(std::string_view bytes);
std::string Cp1252ToUtf8(std::string_view bytes);
// Characters with no Windows-1252 byte become '?', and so does each byte of an
// invalid UTF-8 sequence. The five bytes Windows-1252 leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the C1 controls U+0081 etc., so every byte sequence
// survives a round trip through UTF-16 or UTF-8 unchanged.
std::string Utf16ToCp1252(std::u16string_view text);
std::string Utf8ToCp1252(std::string_view text);

// Letter case folding of Windows-1252 text: ASCII letters and the accented letters
// of the code page (0xC0-0xDE, and the pairs 0x8A/0x9A, 0x8C/0x9C, 0x8E/0x9E,
// 0x9F/0xFF) become lower case; every other byte is unchanged.
std::string FoldCaseCp1252(std::string_view text);
bool EqualsIgnoringCaseCp1252(std::string_view a, std::string_view b);

}  // namespace base

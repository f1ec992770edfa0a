/*
 * Converts text one character at a time, with Unicode code points as the step between Windows-1252
 * bytes and UTF-8 or UTF-16. One table serves both directions: indexed by byte on the way out,
 * searched by code point on the way back. Decoding never fails; what cannot be represented ends as
 * a question mark. Case folding works on the bytes directly, without Unicode.
 */
#include "base/cp1252.h"

#include <cstdint>

namespace base {

namespace {

// Code points of the bytes 0x80..0x9F. The five bytes Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same
// value, so every byte converts and converts back unchanged.
constexpr char16_t kHighControlBlock[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Outside 0x80 to 0x9F a byte's value is its code point, as in Latin-1.
char16_t ByteToCodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControlBlock[byte - 0x80];
  return byte;
}

// The byte for a code point, or '?' when Windows-1252 has none.
char CodePointToByte(char32_t code_point) {
  // In these ranges the byte equals the code point. U+0080 to U+009F must go through the table
  // instead: U+0081 is found at index 1 and gives 0x81, while U+0080 is absent and gives '?',
  // since byte 0x80 is the euro sign.
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<char>(code_point);
  }
  for (int i = 0; i < 32; ++i) {
    if (kHighControlBlock[i] == code_point) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Three bytes are enough for a 16-bit code point. U+20AC becomes 0xE2 0x82 0xAC: the top four
// bits, then two groups of six. Surrogates would be encoded as they are, but the table and the
// plain bytes contain none.
void AppendUtf8(std::string& out, char16_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `pos`, advancing it. An invalid, overlong or
// truncated sequence yields U+FFFD and consumes one byte.
char32_t NextUtf8CodePoint(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int length = 0;
  char32_t code_point = 0;
  // The smallest code point that needs this sequence length. 0xC0 0xAF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Must come before the continuation bytes are read, or a sequence cut off at the end would read
  // past the text.
  if (pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    // Stepping over the lead byte alone makes each continuation byte after it fail as a lead in
    // turn, so the encoded surrogate 0xED 0xA0 0x80 yields three replacements.
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return code_point;
}

// Capitals in the two ranges lie 0x20 below their small letters. 0xDF, the sharp s, stays outside
// the range, and the pairs in the switch do not all share that distance.
unsigned char FoldByte(unsigned char byte) {
  if (byte >= 'A' && byte <= 'Z') return byte + 0x20;
  if (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7) return byte + 0x20;  // 0xD7 is the times sign
  switch (byte) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return byte;
  }
}

}  // namespace

std::string FoldCaseCp1252(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return folded;
}

bool EqualsIgnoringCaseCp1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::u16string Cp1252ToUtf16(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) text.push_back(ByteToCodePoint(static_cast<unsigned char>(byte)));
  return text;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) AppendUtf8(text, ByteToCodePoint(static_cast<unsigned char>(byte)));
  return text;
}

std::string Utf16ToCp1252(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A lone or swapped surrogate is no pair; it goes to CodePointToByte, which finds no byte and
    // gives '?'.
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
                      text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (pair) ++i;  // a character beyond the basic plane: one '?'
    bytes.push_back(pair ? '?' : CodePointToByte(unit));
  }
  return bytes;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // The decoder moves pos forward by at least one byte per call, so the loop ends and the output
  // never outgrows the reserved size.
  for (std::size_t pos = 0; pos < text.size();) bytes.push_back(CodePointToByte(NextUtf8CodePoint(text, pos)));
  return bytes;
}

}  // namespace base

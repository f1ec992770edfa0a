#include "engine/fir_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include "engine/minutiae_record.h"

namespace engine {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotBase64;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
  table['+'] = 62;
  table['/'] = 63;
  table[' '] = 62;  // an unescaped "+" of a query string arrives as a blank
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

// Characters of base64 that carry at most kMaxRecordBytes bytes.
constexpr std::size_t kMaxTextLength = (kMaxRecordBytes * 4 + 2) / 3;

// White space other than the blank (which reads as "+") is layout, as for base64
// decoders generally: a line end after the text, a text wrapped into lines.
bool IsLayout(char c) { return c == '\r' || c == '\n' || c == '\t' || c == '\v' || c == '\f'; }

std::string WithoutLayout(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (!IsLayout(c)) kept.push_back(c);
  }
  return kept;
}

}  // namespace

std::string StorableFirText(std::string_view text) {
  std::string kept = WithoutLayout(text);
  for (char& c : kept) {
    if (c == ' ') c = '+';
  }
  return kept;
}

std::optional<std::string> DecodeFirBytes(std::string_view text) {
  for (const char c : text) {
    if (IsLayout(c)) return DecodeFirBytes(std::string_view(WithoutLayout(text)));
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::string_view digits = text.substr(0, text.size() - padding);
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  if (digits.empty() || digits.size() % 4 == 1 || digits.size() > kMaxTextLength) {
    return std::nullopt;
  }
  // Every digit carries 6 bits; the bits of an incomplete last byte are dropped.
  std::string bytes(digits.size() * 6 / 8, '\0');
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : digits) {
    const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kNotBase64) return std::nullopt;
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes[written++] = static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return bytes;
}

std::string EncodeFirText(std::string_view record_bytes) {
  std::string text;
  text.reserve((record_bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : record_bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      text.push_back(kUrlAlphabet[(bits >> bit_count) & 0x3F]);
    }
  }
  if (bit_count > 0) text.push_back(kUrlAlphabet[(bits << (6 - bit_count)) & 0x3F]);
  return text;
}

std::optional<FingerRecord> DecodeFirText(std::string_view text) {
  // The sizes are bounded by the record limit, so only an exhausted heap could throw
  // here; even then a caller on a request path gets "no record", not an exception.
  try {
    const std::optional<std::string> bytes = DecodeFirBytes(text);
    if (!bytes) return std::nullopt;
    const std::optional<MinutiaeRecord> record = ParseMinutiaeRecord(*bytes);
    if (!record) return std::nullopt;
    return NormaliseRecord(*record);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<FingerRecord> DecodeFirText(std::u16string_view text) {
  try {
    // Written in place rather than appended: texts are a few thousand characters.
    std::string narrow(std::min(text.size(), kMaxTextLength + 3), '\0');
    std::size_t kept = 0;
    for (const char16_t c : text) {
      if (c > 0x7F) return std::nullopt;  // no base64 character lies outside ASCII
      if (IsLayout(static_cast<char>(c))) continue;
      if (kept > kMaxTextLength + 2) return std::nullopt;
      narrow[kept++] = static_cast<char>(c);
    }
    narrow.resize(kept);
    return DecodeFirText(narrow);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace engine

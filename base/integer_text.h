#pragma once
// Integer text: how every text in the system is read as a 32-bit signed integer.
// Leading blanks, an optional sign, then decimal digits or hexadecimal digits after
// "$", "x", "X", "0x" or "0X"; nothing may follow. Hexadecimal is a 32-bit pattern
// read as signed ("$FFFFFFFF" is -1), negated by a leading "-".
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The value, or nothing when the text is not integer text.
std::optional<std::int32_t> ParseIntegerText(std::string_view text);

// The value, or `fallback` when the text is not integer text (settings, counter).
std::int32_t IntegerTextOr(std::string_view text, std::int32_t fallback);

// The value; throws base::Error("'<text>' is not a valid integer value") otherwise.
std::int32_t IntegerTextOrThrow(std::string_view text);

}  // namespace base

#pragma once
// FIR text: the base64url (or base64) text of a standard finger minutiae record
// (ISO/IEC 19794-2:2005, ISO/IEC 19794-2:2011 or ANSI INCITS 378-2004).
// See docs/fir-format.md.
#include <optional>
#include <string>
#include <string_view>

#include "engine/finger_record.h"

namespace engine {

// The record, or nothing when the text is not a valid FIR (never throws).
std::optional<FingerRecord> DecodeFirText(std::u16string_view text);
std::optional<FingerRecord> DecodeFirText(std::string_view text);

}  // namespace engine

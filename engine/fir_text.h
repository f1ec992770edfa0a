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

// The record's bytes behind a FIR text, or nothing when the text is not base64 of at
// most 64 KiB. Either alphabet (RFC 4648 sections 4 and 5, mixed too), padding
// optional, a blank read as "+" (what an unescaped "+" in a query string becomes);
// line ends, tabs, vertical tabs and form feeds anywhere are ignored; any other
// character makes the text invalid. Whether the bytes form a record is not
// examined here.
std::optional<std::string> DecodeFirBytes(std::string_view text);

// The text as the decoder reads it, for keeping it on one line of a file: the
// ignored white space dropped and blanks written as "+". Decodes exactly as `text`
// does; any text is accepted, a valid FIR or not.
std::string StorableFirText(std::string_view text);

// The FIR text of a record's bytes: base64url without padding.
std::string EncodeFirText(std::string_view record_bytes);

}  // namespace engine

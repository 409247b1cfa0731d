// Unicode text operations over UTF-8: Normalization Form C, full case mapping,
// the White_Space property and trimming.
//
// Malformed UTF-8 is read as U+FFFD (see utf8.hpp). Case mapping is the full,
// language-independent mapping (SpecialCasing without locale rules), with the
// final-sigma rule: "ΣΑΣ" lower-cases to "σας".
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// Canonical decomposition followed by canonical composition (NFC).
std::string nfc(std::string_view text);

// Full lower-case mapping, final sigma included.
std::string to_lower(std::string_view text);
// Full upper-case mapping ("ß" becomes "SS").
std::string to_upper(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends (or only at its end).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace platform::unicode

// The rules every typed or travelling name follows: coffer names, the coffer
// name written into published versions, and the receiver's own name.
//
// Lengths count Unicode scalar values. Names are compared after NFC, trimming
// and the full Unicode lower-case mapping. Pure functions: no state, no I/O.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/names/coffer_name_error.hpp"

namespace lumbrel_core::names {

inline constexpr std::size_t max_coffer_name_chars = 60;
inline constexpr std::size_t max_receiver_name_chars = 40;

// NFC, then White_Space trimmed at both ends.
std::string normalize_name(std::string_view name);

// True when the two names are equal after normalize_name and full lower-casing.
bool names_clash(std::string_view stored, std::string_view candidate);

// The character rule of a coffer name wherever it is published or kept: at
// most 60 characters and no control or invisible character. Does not refuse an
// empty name and does not trim. A refusal is the manifest's InvalidName with
// a copy of the name.
std::expected<void, errors::ManifestError> check_coffer_name_chars(std::string_view name);
// The same rule as a truth value.
bool coffer_name_chars_ok(std::string_view name);

// The name as typed, normalised and checked against the names of `others`, the
// coffers it must not clash with (the caller chooses them). Returns the
// normalised name, which is what the caller stores.
std::expected<std::string, CofferNameError> check_coffer_name(std::string_view typed,
                                                              std::span<const std::string> others);

// A copy without control and invisible characters, trimmed, cut to 60
// characters: always passes coffer_name_chars_ok (it may be empty).
std::string strip_invisible_chars(std::string_view name);

// The fixed set of invisible characters: format characters (Cf) and the line
// and paragraph separators.
bool is_invisible_char(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t c);

// The receiver-name rule: something left after trimming, at most 40
// characters untrimmed, no control or invisible character.
bool is_valid_receiver_name(std::string_view name);

}  // namespace lumbrel_core::names

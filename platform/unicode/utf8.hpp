// UTF-8 text as Unicode scalar values: decoding, encoding, counting.
//
// Malformed input (a bad or overlong sequence, a surrogate, a value past
// U+10FFFF, a cut-off sequence) is read as one U+FFFD per bad byte, so every
// function here accepts any bytes and never fails.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

inline constexpr char32_t replacement_char = U'\uFFFD';

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The scalar values of `text`.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of `c` (a scalar value; anything else becomes U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view scalars);

// How many scalar values `text` holds.
std::size_t scalar_count(std::string_view text);
// How many UTF-16 code units `text` takes (scalars above U+FFFF take two).
std::size_t utf16_length(std::string_view text);

// The first scalar of `text` at byte `pos` and the length of its sequence in
// bytes (1 for a malformed byte, whose scalar is U+FFFD). Requires pos < size.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};
Decoded decode_at(std::string_view text, std::size_t pos);

}  // namespace platform::unicode

/*
 * Moves between UTF-8 bytes and scalar values. Every reader here walks the text through decode_at
 * and advances by the length it returns, which is at least 1, so the loops end on malformed bytes
 * too and all agree on where a scalar starts. Writing goes through append_utf8, one scalar at a
 * time.
 */
#include "platform/unicode/utf8.hpp"

#include <cassert>
#include <cstdint>

namespace platform::unicode {

Decoded decode_at(std::string_view text, std::size_t pos) {
  assert(pos < text.size());
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return {replacement_char, 1};
  }
  // This must come before the loop, which reads up to len bytes from pos. A cut-off sequence gives
  // up only its lead byte: E2 82 yields U+FFFD for E2, and the next call yields another for the
  // stray 82.
  if (pos + len > text.size()) return {replacement_char, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return {replacement_char, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit patterns alone let these through: C0 80 decodes to 0, below the two-byte minimum 0x80;
  // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {replacement_char, 1};
  return {cp, len};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // A U+FFFD really present in the text takes three bytes, so length 1 tells a malformed byte
    // from it.
    if (d.scalar == replacement_char && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each scalar uses at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    out += d.scalar;
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const char32_t c : scalars) append_utf8(out, c);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).length;
  return n;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    n += d.scalar > 0xFFFF ? 2 : 1;
    i += d.length;
  }
  return n;
}

}  // namespace platform::unicode

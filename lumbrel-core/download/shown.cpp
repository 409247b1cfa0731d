/*
 * Copies text one decoded character at a time, replacing those that `is_control_or_bidi` picks
 * with their hex code and leaving other bytes alone.
 */
#include "lumbrel-core/download/shown.hpp"

#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::download {

bool is_control_or_bidi(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_controls_and_bidi(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::unicode::decode_at(text, i);
    // A malformed byte decodes as U+FFFD, which is never escaped: it is copied as it was.
    if (!is_control_or_bidi(d.scalar)) {
      out.append(text, i, d.length);
    } else {
      char hex[8];
      int n = 0;
      // Digits come out lowest first, so U+202E is stored as "e202" and read backwards below. `n
      // == 0` gives U+0000 its one digit; U+2069, the highest escaped, needs four.
      for (char32_t v = d.scalar; n == 0 || v != 0; v >>= 4) hex[n++] = digits[v & 0xF];
      out += "\\u{";
      while (n > 0) out += hex[--n];
      out += '}';
    }
    i += d.length;
  }
  return out;
}

std::string escaped_error_text(const errors::DownloadError& error) {
  return escape_controls_and_bidi(error.message());
}

}  // namespace lumbrel_core::download

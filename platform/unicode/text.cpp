#include "platform/unicode/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include "platform/unicode/utf8.hpp"

namespace platform::unicode {

namespace {

// ICU reads malformed UTF-8 as U+FFFD, as the rest of this library does.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("the Unicode NFC data is missing");
  const icu::UnicodeString out = normalizer->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  return to_utf8(out);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_white_space_end(std::string_view text) {
  // Walk forward (UTF-8 cannot be decoded backwards reliably when malformed)
  // and keep the end of the last scalar that is not white space.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!is_white_space(d.scalar)) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!is_white_space(d.scalar)) break;
    start += d.length;
  }
  return trim_white_space_end(text.substr(start));
}

}  // namespace platform::unicode

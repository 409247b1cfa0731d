/*
 * Builds the texts that errors are shown and logged with. Raw bytes go through lossy_utf8 first,
 * so the path and debug helpers work on valid UTF-8, and debug_str then adds quotes and escapes.
 * DebugBuilder collects values already in debug form and puts the punctuation around them only in
 * finish().
 */
#include "platform/error/error.hpp"

#include <cstdint>

namespace platform::error {

std::string chain_text(const Error& e) {
  std::string out = e.message();
  for (const Error* cur = e.source(); cur != nullptr; cur = cur->source()) {
    out += ": ";
    out += cur->message();
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  // The lead byte fixes the length, the smallest code point that needs that length, and the top
  // bits. For C3 A9 the length is 2 and cp starts at 3; the second byte adds 0x29, giving 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the minimum 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a valid character right after a bad byte is kept; the three
      // bytes ED A0 80 therefore give three replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string debug_str(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_str(path.native()); }

std::string debug_optional(const std::optional<std::string>& inner_debug) {
  return inner_debug ? "Some(" + *inner_debug + ")" : std::string("None");
}

DebugBuilder& DebugBuilder::field(std::string_view name, std::string_view value_debug) {
  std::string f(name);
  f += ": ";
  f += value_debug;
  named_.push_back(std::move(f));
  return *this;
}

DebugBuilder& DebugBuilder::item(std::string_view value_debug) {
  items_.emplace_back(value_debug);
  return *this;
}

// Works on a copy of the name, so the builder is left unchanged and can be finished again. With
// neither items nor named fields, the bare name is the result.
std::string DebugBuilder::finish() const {
  std::string out = out_;
  auto join = [&out](const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) out += ", ";
      out += parts[i];
    }
  };
  if (!items_.empty()) {
    out += '(';
    join(items_);
    out += ')';
  }
  if (!named_.empty()) {
    out += " { ";
    join(named_);
    out += " }";
  }
  return out;
}

}  // namespace platform::error

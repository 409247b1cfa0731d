#include "quay-blobs/hash/tag.hpp"

#include "platform/encoding/hex.hpp"

namespace quay_blobs::hash {
namespace {

// A strict reading: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string Tag::debug() const {
  if (valid_utf8(bytes_)) return "Tag(\"" + bytes_ + "\")";
  return "Tag(" + platform::encoding::hex_encode(as_span()) + ")";
}

std::string fmt_debug_optional_tag(const std::optional<Tag>& tag) {
  return tag ? "Some(" + tag->debug() + ")" : "None";
}

std::string scope_debug(Scope scope) {
  return scope == global_scope ? "Global" : "Scope(" + std::to_string(scope) + ")";
}

}  // namespace quay_blobs::hash

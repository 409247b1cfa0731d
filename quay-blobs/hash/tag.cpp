/*
 * Diagnostic text for tags and scopes, with the optional form wrapping the tag's own.
 */
#include "quay-blobs/hash/tag.hpp"

#include "platform/encoding/hex.hpp"
#include "platform/unicode/utf8.hpp"

namespace quay_blobs::hash {

std::string Tag::debug() const {
  // The check covers the whole byte string, so text and hexadecimal are never mixed within one
  // tag.
  if (platform::unicode::is_valid_utf8(bytes_)) return "Tag(\"" + bytes_ + "\")";
  return "Tag(" + platform::encoding::hex_encode(as_span()) + ")";
}

std::string fmt_debug_optional_tag(const std::optional<Tag>& tag) {
  return tag ? "Some(" + tag->debug() + ")" : "None";
}

std::string scope_debug(Scope scope) {
  return scope == global_scope ? "Global" : "Scope(" + std::to_string(scope) + ")";
}

}  // namespace quay_blobs::hash

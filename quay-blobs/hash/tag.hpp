// Tag and Scope.
//
// A `Tag` names a persistent root that keeps a HashAndFormat alive; it is a
// byte string of any length, not necessarily text, ordered by its bytes.
// A `Scope` names a group of temporary tags: 0 is the global scope, every
// other number one batch of the store that gave it out.
//
// Plain values; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quay_blobs::hash {

class Tag {
 public:
  Tag() = default;
  explicit Tag(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit Tag(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  // The bytes, held in a string (they need not be UTF-8).
  const std::string& bytes() const { return bytes_; }
  std::span<const std::uint8_t> as_span() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

  // Diagnostic form: Tag("text") when the bytes are valid UTF-8 (nothing
  // escaped), else Tag(hex digits).
  std::string debug() const;

  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;

 private:
  std::string bytes_;
};

// "None", or "Some(" + the tag's form + ")".
std::string fmt_debug_optional_tag(const std::optional<Tag>& tag);

using Scope = std::uint64_t;
inline constexpr Scope global_scope = 0;

// "Global" for 0, else "Scope(" + the number + ")".
std::string scope_debug(Scope scope);

}  // namespace quay_blobs::hash

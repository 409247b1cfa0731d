// CofferId: a coffer's 32-byte identifier, the Ed25519 public key of the coffer.
// Text form: 64 lowercase hexadecimal digits; debug form "CofferId(<digits>)".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumbrel_core::base {

class CofferId {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  constexpr CofferId() = default;
  constexpr explicit CofferId(const Bytes& bytes) : bytes_(bytes) {}
  // From exactly 32 bytes; nullopt for any other length.
  static std::optional<CofferId> from_slice(std::span<const std::uint8_t> bytes);
  // From 64 hexadecimal digits (either case); nullopt otherwise.
  static std::optional<CofferId> from_hex(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits, as in file and entry names.
  std::string to_hex() const;
  std::string debug() const { return "CofferId(" + to_hex() + ")"; }

  friend auto operator<=>(const CofferId&, const CofferId&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace lumbrel_core::base

namespace lumbrel_core {
using base::CofferId;
}

template <>
struct std::hash<lumbrel_core::base::CofferId> {
  std::size_t operator()(const lumbrel_core::base::CofferId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | id.bytes()[i];
    return h;  // the id is a public key: its bytes are already uniformly spread
  }
};

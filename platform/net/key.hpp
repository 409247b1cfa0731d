// Node identities: `NodeId` is an Ed25519 public key, `SecretKey` the key pair behind it.
//
// A `NodeId` always holds a valid Ed25519 point (checked when it is made from outside bytes),
// so every node id can be dialled and verified in a handshake. A `SecretKey` is made from a
// 32-byte seed; its bytes never appear in a debug form or a log line, and they are wiped when
// the key is destroyed. Both are values, safe to copy across threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error/error.hpp"

namespace platform::net {

class KeyError final : public platform::error::Error {
 public:
  struct InvalidLength { std::size_t length; };
  struct InvalidHex {};
  struct NotAPublicKey {};
  using Variant = std::variant<InvalidLength, InvalidHex, NotAPublicKey>;

  explicit KeyError(Variant v) : v_(v) {}
  const Variant& variant() const { return v_; }
  std::string message() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class NodeId {
 public:
  static constexpr std::size_t size = 32;

  // Checks that the bytes are a valid Ed25519 public key.
  static std::expected<NodeId, KeyError> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 hexadecimal digits (either case).
  static std::expected<NodeId, KeyError> from_hex(std::string_view text);

  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits.
  std::string to_hex() const;
  // The first 5 bytes as 10 digits, for logs and messages.
  std::string short_hex() const;
  // `NodeId(<short hex>)`.
  std::string debug() const;

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  friend bool operator==(const NodeId&, const NodeId&) = default;

 private:
  friend class SecretKey;
  NodeId() = default;
  std::array<std::uint8_t, size> bytes_{};
};

class SecretKey {
 public:
  static constexpr std::size_t seed_size = 32;

  // The key pair whose seed is `seed`.
  static SecretKey from_seed(std::span<const std::uint8_t, seed_size> seed);
  // A fresh key from the system's random source.
  static SecretKey generate();

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const NodeId& public_key() const { return public_; }
  // The seed; handle with care (never log it).
  const std::array<std::uint8_t, seed_size>& seed() const { return seed_; }
  // Never shows the key: `SecretKey(<public short hex>)`.
  std::string debug() const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, seed_size> seed_{};
  NodeId public_;
};

struct NodeIdHash {
  std::size_t operator()(const NodeId& id) const noexcept;
};

}  // namespace platform::net

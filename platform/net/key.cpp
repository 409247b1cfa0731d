/*
 * Builds node ids and key pairs on libsodium, and words the errors that arise on the way. Hex text
 * is decoded and passed on to the byte constructor, so both outside forms meet the same point
 * check; a secret key instead writes its public half directly from the seed derivation. Each path
 * that calls libsodium to check a point or derive a key runs the crypto initialisation first.
 * Buffers that held seed material are wiped before they go out of scope.
 */
#include "platform/net/key.hpp"

#include <sodium.h>

#include <cstring>
#include <span>

#include "platform/crypto/secret.hpp"
#include "platform/encoding/hex.hpp"

namespace platform::net {

std::string KeyError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InvalidLength>) {
          return "a node id has 32 bytes, not " + std::to_string(v.length);
        } else if constexpr (std::is_same_v<T, InvalidHex>) {
          return "a node id is written as 64 hexadecimal digits";
        } else {
          return "the bytes are not an Ed25519 public key";
        }
      },
      v_);
}

std::string KeyError::debug() const {
  using platform::error::DebugBuilder;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InvalidLength>) {
          return DebugBuilder("InvalidLength").item(std::to_string(v.length)).finish();
        } else if constexpr (std::is_same_v<T, InvalidHex>) {
          return "InvalidHex";
        } else {
          return "NotAPublicKey";
        }
      },
      v_);
}

std::expected<NodeId, KeyError> NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
  platform::crypto::init();
  // The length must be checked before the point: libsodium takes a bare pointer and reads 32 bytes
  // whatever the span holds.
  if (bytes.size() != size) return std::unexpected(KeyError(KeyError::InvalidLength{bytes.size()}));
  // Small-order and non-canonical points are refused: no honest key is one, and a verifier
  // that took them could accept forged signatures.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(KeyError(KeyError::NotAPublicKey{}));
  }
  NodeId id;
  std::memcpy(id.bytes_.data(), bytes.data(), size);
  return id;
}

std::expected<NodeId, KeyError> NodeId::from_hex(std::string_view text) {
  // A wrong digit count is reported as InvalidHex, so 62 digits give that error and not
  // InvalidLength{31}.
  if (text.size() != 2 * size) return std::unexpected(KeyError(KeyError::InvalidHex{}));
  const auto raw = platform::encoding::hex_decode(text);
  if (!raw) return std::unexpected(KeyError(KeyError::InvalidHex{}));
  return from_bytes(*raw);
}

std::string NodeId::to_hex() const { return platform::encoding::hex_encode(bytes_); }
std::string NodeId::short_hex() const { return platform::encoding::hex_encode(std::span(bytes_).first<5>()); }
std::string NodeId::debug() const { return "NodeId(" + short_hex() + ")"; }

std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
  // Takes the key's first sizeof(size_t) bytes, 8 on a 64-bit machine; memcpy avoids an unaligned
  // read.
  std::size_t h;
  std::memcpy(&h, id.bytes().data(), sizeof h);  // the key is uniformly distributed
  return h;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, seed_size> seed) {
  platform::crypto::init();
  SecretKey key;
  std::memcpy(key.seed_.data(), seed.data(), seed_size);
  // libsodium's 64-byte secret key contains the seed, so this copy is wiped too; only the seed and
  // public key are kept.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(key.public_.bytes_.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

SecretKey SecretKey::generate() {
  platform::crypto::init();
  std::array<std::uint8_t, seed_size> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Every copy of a key owns its own seed array, and each wipes just its own.
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::string SecretKey::debug() const { return "SecretKey(" + public_.short_hex() + ")"; }

}  // namespace platform::net

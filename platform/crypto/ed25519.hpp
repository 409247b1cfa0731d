// Ed25519 signatures (RFC 8032) from 32-byte seeds, with strict verification.
//
// A signing key holds its seed and the expanded secret in wiping storage.
// Verification is strict: non-canonical scalars, non-canonical or small-order
// public keys and small-order signature points are refused.
//
// Thread-safe: keys are immutable values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/secret.hpp"

namespace platform::crypto {

inline constexpr std::size_t ed25519_public_key_len = 32;
inline constexpr std::size_t ed25519_signature_len = 64;

using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_len>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_len>;

class Ed25519SigningKey {
 public:
  // Expands a 32-byte seed into the key pair (RFC 8032 key generation).
  static Ed25519SigningKey from_seed(const SecretKey32& seed);
  // A key from a fresh random seed.
  static Ed25519SigningKey generate();

  const SecretKey32& seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_; }

  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519SigningKey() = default;

  SecretKey32 seed_;
  SecretArray<64> expanded_;  // libsodium's form: the seed, then the public key
  Ed25519PublicKey public_{};
};

// The public key of the key pair that `seed` expands to.
Ed25519PublicKey ed25519_public_key(const SecretKey32& seed);

// True when `signature` is a valid signature of `message` by `public_key`,
// in the strict form.
bool ed25519_verify_strict(std::span<const std::uint8_t, ed25519_public_key_len> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, ed25519_signature_len> signature);

// True when the 32 bytes are the canonical encoding of a curve point of the
// prime-order subgroup that is not of small order: a key that can verify.
bool ed25519_is_valid_point(std::span<const std::uint8_t, ed25519_public_key_len> point);

}  // namespace platform::crypto

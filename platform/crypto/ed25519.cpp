/*
 * Expands Ed25519 seeds, signs and verifies through libsodium. Every key is built by from_seed,
 * which runs init() and derives the public key and the 64-byte expanded secret that sign uses;
 * generate and ed25519_public_key go through it too. The two checks take raw bytes instead of a
 * key object, so each runs init() itself.
 */
#include "platform/crypto/ed25519.hpp"

#include <sodium.h>

#include <stdexcept>

#include "platform/crypto/random.hpp"

namespace platform::crypto {

// libsodium takes bare pointers without lengths, so a size that differed from its own would read
// or write past an array; these stop the build instead.
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == ed25519_public_key_len);
static_assert(crypto_sign_ed25519_BYTES == ed25519_signature_len);
static_assert(crypto_sign_ed25519_SEEDBYTES == 32);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == 64);

Ed25519SigningKey Ed25519SigningKey::from_seed(const SecretKey32& seed) {
  init();
  Ed25519SigningKey key;
  key.seed_ = seed;
  if (crypto_sign_ed25519_seed_keypair(key.public_.data(), key.expanded_.data(), seed.data()) != 0) {
    throw std::logic_error("Ed25519 key expansion failed");
  }
  return key;
}

Ed25519SigningKey Ed25519SigningKey::generate() { return from_seed(random_secret<32>()); }

// Needs no init(): a key can only come from from_seed, which has run it.
Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

Ed25519PublicKey ed25519_public_key(const SecretKey32& seed) {
  return Ed25519SigningKey::from_seed(seed).public_key();
}

bool ed25519_verify_strict(std::span<const std::uint8_t, ed25519_public_key_len> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, ed25519_signature_len> signature) {
  init();
  // libsodium's verification (built without its compatibility switch) refuses
  // non-canonical S, small-order R, non-canonical or small-order A, and
  // compares the recomputed R byte for byte.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

bool ed25519_is_valid_point(std::span<const std::uint8_t, ed25519_public_key_len> point) {
  init();
  return crypto_core_ed25519_is_valid_point(point.data()) == 1;
}

}  // namespace platform::crypto

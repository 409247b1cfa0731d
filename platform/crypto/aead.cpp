#include "platform/crypto/aead.hpp"

#include <sodium.h>

#include <cassert>

namespace platform::crypto::xchacha20poly1305 {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == key_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == nonce_len);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == tag_len);

void seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  assert(out.size() == plaintext.size() + tag_len);
  init();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  assert(sealed.size() >= tag_len && out.size() == sealed.size() - tag_len);
  init();
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                            sealed.size(), ad.data(), ad.size(),
                                                            nonce.data(), key.data());
  if (rc != 0) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

void seal_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, Tag& tag) {
  assert(out.size() == plaintext.size());
  init();
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), nullptr, plaintext.data(),
                                                      plaintext.size(), ad.data(), ad.size(), nullptr,
                                                      nonce.data(), key.data());
}

bool open_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> ciphertext, const Tag& tag, std::span<std::uint8_t> out) {
  assert(out.size() == ciphertext.size());
  init();
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      out.data(), nullptr, ciphertext.data(), ciphertext.size(), tag.data(), ad.data(), ad.size(),
      nonce.data(), key.data());
  if (rc != 0) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace platform::crypto::xchacha20poly1305

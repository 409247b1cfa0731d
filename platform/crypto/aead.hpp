// XChaCha20-Poly1305 (IETF variant) with a nonce the caller builds.
//
// Combined form: the ciphertext followed by its 16-byte tag. Detached form:
// ciphertext and tag apart. Sealing and opening may run in place (`out` the
// same bytes as the input); other overlaps are not allowed.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto/secret.hpp"

namespace platform::crypto::xchacha20poly1305 {

inline constexpr std::size_t key_len = 32;
inline constexpr std::size_t nonce_len = 24;
inline constexpr std::size_t tag_len = 16;

using Key = SecretArray<key_len>;
using Nonce = std::array<std::uint8_t, nonce_len>;
using Tag = std::array<std::uint8_t, tag_len>;

// Requires out.size() == plaintext.size() + tag_len.
void seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

// Requires sealed.size() >= tag_len and out.size() == sealed.size() - tag_len.
// False when the tag does not check; `out` is then all zeros.
[[nodiscard]] bool open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// Requires out.size() == plaintext.size().
void seal_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, Tag& tag);

// Requires out.size() == ciphertext.size(). False when the tag does not check;
// `out` is then all zeros.
[[nodiscard]] bool open_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> ciphertext, const Tag& tag,
                                 std::span<std::uint8_t> out);

}  // namespace platform::crypto::xchacha20poly1305

// The detached operations of aead.hpp with the bulk fed to OpenSSL at most
// `step` bytes a call (its lengths are int). The public functions use the
// largest step; tests drive small ones to reach the stepping without 2 GiB
// buffers. Not for other callers.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/aead.hpp"

namespace platform::crypto::xchacha20poly1305::internal {

// The largest step: a multiple of the 64-byte block that fits in an int.
inline constexpr std::size_t max_step = std::size_t{1} << 30;

// Requires out.size() == plaintext.size() and 0 < step <= max_step.
void seal_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                   std::span<std::uint8_t, tag_len> tag, std::size_t step);

// Requires out.size() == ciphertext.size() and 0 < step <= max_step. False
// when the tag does not check; `out` is then all zeros.
[[nodiscard]] bool open_detached(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, tag_len> tag,
                                 std::span<std::uint8_t> out, std::size_t step);

}  // namespace platform::crypto::xchacha20poly1305::internal

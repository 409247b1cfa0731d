// Encrypting and decrypting a whole made blob held in memory (manifest blobs
// and other small blobs).
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"

namespace lumbrel_core::blob {

// The made blob of `plaintext`: hashes it, makes the header, seals each chunk.
std::expected<std::vector<std::uint8_t>, BlobFormatError> encrypt_blob(const BlobCipher& cipher,
                                                                       std::span<const std::uint8_t> plaintext);

// The same into a buffer the caller owns. Requires out.size() ==
// encrypted_size(cipher, plaintext.size()).
std::expected<void, BlobFormatError> encrypt_blob_into(const BlobCipher& cipher, std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out);

// The plaintext of a made blob that must have been written with `cipher`.
// Checks, in order: length, version, cipher id, nonce prefix, each chunk's
// length and authentication, the chunk limit. No plaintext on failure.
std::expected<std::vector<std::uint8_t>, BlobFormatError> decrypt_blob(const BlobCipher& cipher,
                                                                       std::span<const std::uint8_t> blob);

// The same into a buffer the caller owns; returns the plaintext's length.
// Requires out.size() >= blob.size(). On failure `out` holds no plaintext.
std::expected<std::size_t, BlobFormatError> decrypt_blob_into(const BlobCipher& cipher,
                                                              std::span<const std::uint8_t> blob,
                                                              std::span<std::uint8_t> out);

// Decrypts the made blob `blob` and appends its plaintext to `output`;
// returns the plaintext's length. Checks as `decrypt_blob` does; on failure
// `output` is as it was (no plaintext of a blob that fails is handed out).
std::expected<std::size_t, BlobFormatError> read_blob_plaintext(const BlobCipher& cipher,
                                                                std::span<const std::uint8_t> blob,
                                                                std::vector<std::uint8_t>& output);

}  // namespace lumbrel_core::blob

// BlobCipher: seals and opens the chunks of one coffer's made blobs.
//
// Two ciphers: None (chunks pass unchanged) and XChaCha20Poly1305, whose blob
// key and nonce-prefix key are derived from the coffer key with BLAKE3
// derive_key. Encryption is deterministic: a blob's nonce prefix is the keyed
// hash of its plaintext's hash, so the same plaintext of one coffer always
// makes the same blob, and any chunk can be made again from the file.
//
// Thread-safe: a cipher is immutable and shared (std::shared_ptr) by every
// task that makes or reads the coffer's blobs; its keys are wiped when the
// last holder drops it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lumbrel-core/blob/blob_format_error.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::blob {

// The fixed derive_key contexts of the two keys. They never change: every
// device derives the same keys from the same link.
inline constexpr std::string_view blob_key_context = "Lumbrel 2024-05-14 16:02:11 made blob chunk key";
inline constexpr std::string_view nonce_prefix_key_context = "Lumbrel 2024-05-14 16:02:11 blob nonce v1";

class BlobCipher {
 public:
  virtual ~BlobCipher() = default;

  virtual std::uint8_t id() const = 0;
  virtual std::size_t nonce_prefix_len() const = 0;
  virtual std::size_t tag_len() const = 0;
  // The nonce prefix of a new blob whose plaintext hashes to `plaintext_hash`.
  virtual std::vector<std::uint8_t> nonce_prefix(const platform::blake3::Hash& plaintext_hash) const = 0;

  // Seals one chunk into `out`. Requires out.size() == plaintext.size() +
  // tag_len(); `out` may be the plaintext's own bytes (in place).
  virtual std::expected<void, BlobFormatError> encrypt_chunk_into(const BlobHeader& header, std::uint32_t index,
                                                                  bool last, std::span<const std::uint8_t> plaintext,
                                                                  std::span<std::uint8_t> out) const = 0;
  // Opens one sealed chunk into `out`. Requires sealed.size() >= tag_len() and
  // out.size() == sealed.size() - tag_len(); in place allowed. On failure
  // `out` holds no plaintext.
  virtual std::expected<void, BlobFormatError> decrypt_chunk_into(const BlobHeader& header, std::uint32_t index,
                                                                  bool last, std::span<const std::uint8_t> sealed,
                                                                  std::span<std::uint8_t> out) const = 0;

  // The same, into new buffers.
  std::expected<std::vector<std::uint8_t>, BlobFormatError> encrypt_chunk(const BlobHeader& header,
                                                                          std::uint32_t index, bool last,
                                                                          std::span<const std::uint8_t> plaintext) const;
  // A sealed chunk shorter than the tag is Truncated.
  std::expected<std::vector<std::uint8_t>, BlobFormatError> decrypt_chunk(const BlobHeader& header,
                                                                          std::uint32_t index, bool last,
                                                                          std::span<const std::uint8_t> sealed) const;

 protected:
  BlobCipher() = default;
  BlobCipher(const BlobCipher&) = default;
  BlobCipher& operator=(const BlobCipher&) = default;
};

// The cipher `id` for a coffer with `coffer_key`. Never fails; turn a stored
// byte into a CipherId with cipher_id_from_byte first.
std::shared_ptr<const BlobCipher> make_blob_cipher(CipherId id, const platform::crypto::SecretKey32& coffer_key);

// The header of a new blob: version 1, the cipher's id, its nonce prefix.
BlobHeader make_blob_header(const BlobCipher& cipher, const platform::blake3::Hash& plaintext_hash);

// The made size of a plaintext of `size` bytes under `cipher`.
inline std::uint64_t encrypted_size(const BlobCipher& cipher, std::uint64_t size) {
  return encrypted_size(size, cipher.nonce_prefix_len(), cipher.tag_len());
}

}  // namespace lumbrel_core::blob

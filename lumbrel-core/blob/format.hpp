// The made-blob format: what a coffer's owner serves in place of a file.
//
//   header   version 0x01 | cipher id | nonce prefix (0 or 19 bytes)
//   chunks   the plaintext cut into 65,536-byte chunks (the last holds the
//            rest; an empty plaintext is one empty chunk), each sealed:
//            ciphertext then a 16-byte tag (for the None cipher: the chunk)
//
// Sealed chunk i starts at header size + i * (65,536 + tag size). At most
// 2^32 chunks. The header bytes are also every chunk's associated data, and
// chunk i's nonce is prefix | i as 4 bytes big-endian | 0x01 for the last
// chunk, else 0x00.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumbrel_core::blob {

inline constexpr std::uint8_t blob_format_version = 1;
inline constexpr std::size_t chunk_size = 65'536;
inline constexpr std::uint64_t max_chunks = std::uint64_t{1} << 32;
inline constexpr std::uint32_t last_chunk_index = 0xFFFF'FFFF;

enum class CipherId : std::uint8_t { None = 0, XChaCha20Poly1305 = 1 };

// The cipher of an identifier byte; nullopt for an unknown one.
std::optional<CipherId> cipher_id_from_byte(std::uint8_t id);
// "None" or "XChaCha20Poly1305"; an unknown id is shown as its number.
std::string_view cipher_name(std::uint8_t id);

inline constexpr std::size_t xchacha_nonce_prefix_len = 19;
inline constexpr std::size_t xchacha_tag_len = 16;
inline constexpr std::size_t max_header_len = 2 + 32;

// A made blob's header, kept as its bytes.
class BlobHeader {
 public:
  // Requires nonce_prefix.size() <= 32.
  BlobHeader(std::uint8_t version, std::uint8_t cipher, std::span<const std::uint8_t> nonce_prefix);

  std::uint8_t version() const { return bytes_[0]; }
  std::uint8_t cipher() const { return bytes_[1]; }
  std::span<const std::uint8_t> nonce_prefix() const { return std::span(bytes_).subspan(2, len_ - 2); }
  // The header as it opens the blob (and as every chunk's associated data).
  std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(len_); }
  std::size_t size() const { return len_; }

  friend bool operator==(const BlobHeader& a, const BlobHeader& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }

 private:
  std::array<std::uint8_t, max_header_len> bytes_{};
  std::size_t len_;
};

// Chunks of a plaintext of `size` bytes: ceil(size / 65,536), at least 1.
inline std::uint64_t chunk_count(std::uint64_t size) {
  return size == 0 ? 1 : (size - 1) / chunk_size + 1;
}

// The made blob's size for a plaintext of `size` bytes:
// size + 2 + prefix + tag * chunks. Requires size < 2^63.
inline std::uint64_t encrypted_size(std::uint64_t size, std::size_t nonce_prefix_len, std::size_t tag_len) {
  return size + 2 + nonce_prefix_len + tag_len * chunk_count(size);
}

}  // namespace lumbrel_core::blob

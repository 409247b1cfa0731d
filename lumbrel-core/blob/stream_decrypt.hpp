// Decrypting a made blob that lies in a file, one chunk at a time, so a
// large blob is never held whole in memory. The checks are those of
// `decrypt_blob` (whole.hpp), shared with it.
//
// Thread-compatible: the callbacks run in the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "lumbrel-core/blob/cipher.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::blob {

// The header of a made blob that must have been written with `cipher`:
// version, cipher id, then the nonce prefix. `start` holds the blob's first
// bytes (at least the header's when the blob is that long).
std::expected<BlobHeader, BlobFormatError> check_blob_header(const BlobCipher& cipher,
                                                             std::span<const std::uint8_t> start);

// The plaintext length a made blob of `blob_size` bytes under `cipher` holds,
// or Truncated when no blob has that length.
std::expected<std::uint64_t, BlobFormatError> plaintext_size_of(const BlobCipher& cipher, std::uint64_t blob_size);

// Fills up to out.size() bytes; fewer only at the end of the blob.
using BlobRead = std::function<std::expected<std::size_t, platform::error::IoError>(std::span<std::uint8_t>)>;
// Takes one chunk's plaintext.
using PlainWrite = std::function<std::expected<void, platform::error::IoError>(std::span<const std::uint8_t>)>;

// Decrypts the made blob of `blob_size` bytes that `read` yields, chunk by
// chunk, handing each opened chunk to `write`; returns the plaintext's
// length. A read or write failure is `Io` with its error; nothing of a chunk
// that fails authentication is written.
std::expected<std::uint64_t, BlobFormatError> decrypt_blob_stream(const BlobCipher& cipher, std::uint64_t blob_size,
                                                                  const BlobRead& read, const PlainWrite& write);

}  // namespace lumbrel_core::blob

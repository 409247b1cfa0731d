// Decrypting a made blob one chunk at a time, so a large blob is never held
// whole in memory: pulled from a reader (`decrypt_blob_stream`) or pushed in
// pieces of any length as they arrive (`BlobOpener`). The checks are those
// of `decrypt_blob` (whole.hpp), shared with it.
//
// Thread-compatible: the callbacks run in the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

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

// Opens a made blob of a known size from its bytes in order, pushed in
// pieces of any length. A chunk that lies whole in a pushed piece is opened
// in place there; one cut between pieces is gathered first. Each opened
// chunk's plaintext goes to `write` and stays valid until the next push.
// Nothing of a chunk that fails authentication is written; after any
// failure the opener takes nothing more.
// Where an opener stands: the blob's header and how many of its chunks it
// opened, in order from the first.
struct OpenedPoint {
  std::vector<std::uint8_t> header;
  std::uint64_t chunks = 0;
};

class BlobOpener {
 public:
  BlobOpener(const BlobCipher& cipher, std::uint64_t blob_size);

  // Takes up where an opener of the same blob stood at `point`, on a new
  // opener: the header is checked again, and the next byte pushed is the
  // first of chunk `point.chunks`. A point this blob cannot have fails.
  std::expected<void, BlobFormatError> resume(const OpenedPoint& point);
  // Once the header came: where this opener stands (a chunk being gathered
  // is not counted).
  std::optional<OpenedPoint> point() const;
  // The blob offset of chunk `index`'s first byte (the blob's size past the last).
  std::uint64_t chunk_offset(std::uint64_t index) const;

  // The blob's next bytes (never past its size).
  std::expected<void, BlobFormatError> push(std::span<std::uint8_t> bytes, const PlainWrite& write);
  // Once every byte was pushed: the plaintext's length; Truncated before.
  std::expected<std::uint64_t, BlobFormatError> finish() const;

  std::uint64_t pushed() const { return pushed_; }

 private:
  std::expected<void, BlobFormatError> open(std::span<std::uint8_t> sealed, const PlainWrite& write);
  std::expected<void, BlobFormatError> fail(BlobFormatError error);
  std::uint64_t sealed_len(std::uint64_t index) const;

  const BlobCipher& cipher_;
  std::uint64_t blob_size_;
  std::uint64_t pushed_ = 0;
  std::size_t header_len_;
  std::vector<std::uint8_t> start_;  // the header as it comes in
  std::optional<BlobHeader> header_;
  std::uint64_t body_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t next_chunk_ = 0;
  std::vector<std::uint8_t> cut_;       // a chunk being gathered across pieces
  std::vector<std::uint8_t> gathered_;  // the last one gathered, opened in place
  std::optional<BlobFormatError> failure_;
};

// Decrypts the made blob of `blob_size` bytes that `read` yields, chunk by
// chunk, handing each opened chunk to `write`; returns the plaintext's
// length. A read or write failure is `Io` with its error; nothing of a chunk
// that fails authentication is written.
std::expected<std::uint64_t, BlobFormatError> decrypt_blob_stream(const BlobCipher& cipher, std::uint64_t blob_size,
                                                                  const BlobRead& read, const PlainWrite& write);

}  // namespace lumbrel_core::blob

// Random access into a made blob: any byte range made again from the
// plaintext, sealing only the chunks the range touches (chunks sit at fixed
// places, so chunk i is plaintext bytes [i * 65,536, (i + 1) * 65,536)).
//
// Nothing checks the plaintext's hash here (the range would have to cover the
// whole file); a plaintext that became shorter than recorded fails with
// PlaintextChanged, and verified streaming catches changed bytes.
//
// Thread-safe: a MadeBlob is immutable; each read uses its own buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "lumbrel-core/blob/cipher.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::blob {

// Plaintext read by position: fills `out` from `offset` and returns how many
// bytes it wrote, fewer only at the end of the plaintext.
class PlaintextAt {
 public:
  virtual ~PlaintextAt() = default;
  virtual std::expected<std::size_t, platform::error::IoError> read_at(std::uint64_t offset,
                                                                       std::span<std::uint8_t> out) = 0;

 protected:
  PlaintextAt() = default;
  PlaintextAt(const PlaintextAt&) = default;
  PlaintextAt& operator=(const PlaintextAt&) = default;
};

// Plaintext in memory (not owned).
class BytesAt final : public PlaintextAt {
 public:
  explicit BytesAt(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, platform::error::IoError> read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

class MadeBlob {
 public:
  // The made blob of a plaintext of `plaintext_size` bytes whose hash is
  // `plaintext_hash`. Requires plaintext_size < 2^63.
  MadeBlob(std::shared_ptr<const BlobCipher> cipher, const platform::blake3::Hash& plaintext_hash,
           std::uint64_t plaintext_size);

  const BlobHeader& header() const { return header_; }
  std::uint64_t plaintext_size() const { return plaintext_size_; }
  // The made blob's size.
  std::uint64_t size() const { return size_; }

  // Where byte `position` (past the header) of the made blob lies: its chunk
  // and its offset inside the sealed chunk.
  struct Location {
    std::uint64_t chunk;
    std::uint64_t offset;
  };
  Location locate(std::uint64_t position) const;

  // Writes bytes [start, start + out.size()) of the made blob into `out`. A
  // range that ends past size() is refused (Io, invalid input); a chunk past
  // the format's limit is refused (TooManyChunks) before anything is sealed.
  std::expected<void, BlobFormatError> read_range(PlaintextAt& plaintext, std::uint64_t start,
                                                  std::span<std::uint8_t> out) const;

 private:
  std::shared_ptr<const BlobCipher> cipher_;
  BlobHeader header_;
  std::uint64_t plaintext_size_;
  std::uint64_t size_;
};

}  // namespace lumbrel_core::blob

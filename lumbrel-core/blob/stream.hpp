// The encrypting reader: a made blob produced from a plaintext stream (a
// shared file, or bytes in memory) whose hash was recorded when it was first
// read. It yields the header, then each sealed chunk, reading the plaintext
// one chunk ahead (so it knows which chunk is the last) with two chunk
// buffers; a whole file is never held in memory.
//
// Every plaintext byte also goes through a BLAKE3 hasher: when the stream's
// hash is not the one recorded, the read that would yield the last chunk
// fails with PlaintextChanged, so a blob of changed content never comes out
// whole.
//
// Thread-compatible: one reader, one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::blob {

// Where plaintext comes from: `read` fills up to out.size() bytes and returns
// how many; 0 means the end.
class PlaintextSource {
 public:
  virtual ~PlaintextSource() = default;
  virtual std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> out) = 0;

 protected:
  PlaintextSource() = default;
  PlaintextSource(const PlaintextSource&) = default;
  PlaintextSource& operator=(const PlaintextSource&) = default;
};

// Plaintext from bytes in memory (not owned: they must outlive the source).
class BytesSource final : public PlaintextSource {
 public:
  explicit BytesSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

class EncryptingReader {
 public:
  // `source` must outlive the reader.
  EncryptingReader(std::shared_ptr<const BlobCipher> cipher, const platform::blake3::Hash& plaintext_hash,
                   PlaintextSource& source);

  const BlobHeader& header() const { return header_; }

  // The next piece of the made blob: the header, then one sealed chunk per
  // call; an empty span at the end. The span stays valid until the next call.
  // After a failure the reader yields nothing more.
  std::expected<std::span<const std::uint8_t>, BlobFormatError> next();

  // Byte-stream form of `next`: copies up to out.size() bytes; 0 at the end.
  std::expected<std::size_t, BlobFormatError> read(std::span<std::uint8_t> out);

 private:
  // Fills `buf` with up to one chunk of plaintext; returns its length.
  std::expected<std::size_t, BlobFormatError> fill(std::vector<std::uint8_t>& buf);

  std::shared_ptr<const BlobCipher> cipher_;
  platform::blake3::Hash expected_hash_;
  PlaintextSource& source_;
  BlobHeader header_;
  platform::blake3::Hasher hasher_;

  enum class State { Header, FirstChunk, Chunks, Done, Failed };
  State state_ = State::Header;
  std::vector<std::uint8_t> cur_;
  std::vector<std::uint8_t> next_;
  std::size_t cur_len_ = 0;
  std::size_t next_len_ = 0;
  std::uint64_t index_ = 0;
  std::span<const std::uint8_t> pending_;
};

// The made-blob error inside an I/O error that generic stream code passed on
// (one made by `blob_error_as_io`); any other I/O error becomes `Io`.
BlobFormatError take_stream_error(platform::error::IoError e);

}  // namespace lumbrel_core::blob

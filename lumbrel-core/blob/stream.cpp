/*
 * Turns a plaintext stream into an encrypted blob, piece by piece. next is a state machine that
 * gives the header, then seals one chunk per call while holding the following one, and read cuts
 * those pieces to the caller's buffer sizes. Both hand out bytes from the same two buffers, so a
 * caller should keep to one of them: calling next while read still has pending bytes overwrites
 * those bytes.
 */
#include "lumbrel-core/blob/stream.hpp"

#include <algorithm>
#include <cstring>

namespace lumbrel_core::blob {

std::expected<std::size_t, platform::error::IoError> BytesSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::memcpy(out.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

// The header comes from the recorded hash, so it can be given before any plaintext is read. Both
// buffers have room for a tag because chunks are sealed in place.
EncryptingReader::EncryptingReader(std::shared_ptr<const BlobCipher> cipher,
                                   const platform::blake3::Hash& plaintext_hash, PlaintextSource& source)
    : cipher_(std::move(cipher)),
      expected_hash_(plaintext_hash),
      source_(source),
      header_(make_blob_header(*cipher_, plaintext_hash)),
      cur_(chunk_size + cipher_->tag_len()),
      next_(chunk_size + cipher_->tag_len()) {}

// Keeps reading through short reads, so a length below chunk_size means the source has ended.
std::expected<std::size_t, BlobFormatError> EncryptingReader::fill(std::vector<std::uint8_t>& buf) {
  std::size_t len = 0;
  while (len < chunk_size) {
    auto n = source_.read(std::span(buf).subspan(len, chunk_size - len));
    if (!n) return std::unexpected(BlobFormatError(std::move(n.error())));
    if (*n == 0) break;
    len += *n;
  }
  return len;
}

std::expected<std::span<const std::uint8_t>, BlobFormatError> EncryptingReader::next() {
  // The error is returned once; later calls give an empty span, just as at the end, so the caller
  // must remember it.
  const auto fail = [this](BlobFormatError e) -> std::unexpected<BlobFormatError> {
    state_ = State::Failed;
    platform::crypto::wipe(cur_.data(), cur_.size());
    platform::crypto::wipe(next_.data(), next_.size());
    return std::unexpected(std::move(e));
  };

  switch (state_) {
    case State::Header:
      state_ = State::FirstChunk;
      return header_.bytes();
    case State::Done:
    case State::Failed:
      return std::span<const std::uint8_t>();
    case State::FirstChunk: {
      auto n = fill(cur_);
      if (!n) return fail(std::move(n.error()));
      cur_len_ = *n;
      state_ = State::Chunks;
      break;
    }
    case State::Chunks:
      // Swapping avoids a copy, and the buffer handed out last time becomes the read-ahead buffer,
      // which ends the life of that span.
      std::swap(cur_, next_);
      cur_len_ = next_len_;
      ++index_;
      break;
  }

  // Read ahead: the current chunk is the last exactly when nothing follows it.
  if (cur_len_ == chunk_size) {
    // With exactly 65,536 bytes this reads 0 and chunk 0 is the last; with 65,537 it reads 1 and
    // chunk 1 is the last. An empty plaintext skips this and still makes one chunk.
    auto n = fill(next_);
    if (!n) return fail(std::move(n.error()));
    next_len_ = *n;
  } else {
    next_len_ = 0;
  }
  const bool last = next_len_ == 0;
  // The highest index may only be used by a last chunk.
  if (!last && index_ == last_chunk_index) return fail(BlobFormatError::TooManyChunks{});

  const std::span<const std::uint8_t> plain(cur_.data(), cur_len_);
  // Must come before sealing, which overwrites this plaintext.
  hasher_.update(plain);
  if (last && hasher_.finalize() != expected_hash_) return fail(BlobFormatError::PlaintextChanged{});

  const std::span<std::uint8_t> sealed(cur_.data(), cur_len_ + cipher_->tag_len());
  if (auto ok = cipher_->encrypt_chunk_into(header_, static_cast<std::uint32_t>(index_), last, plain, sealed); !ok) {
    return fail(std::move(ok.error()));
  }
  if (last) state_ = State::Done;
  return std::span<const std::uint8_t>(sealed);
}

std::expected<std::size_t, BlobFormatError> EncryptingReader::read(std::span<std::uint8_t> out) {
  std::size_t written = 0;
  while (written < out.size()) {
    if (pending_.empty()) {
      auto piece = next();
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) break;
      pending_ = *piece;
    }
    const std::size_t n = std::min(pending_.size(), out.size() - written);
    std::memcpy(out.data() + written, pending_.data(), n);
    pending_ = pending_.subspan(n);
    written += n;
  }
  return written;
}

BlobFormatError take_stream_error(platform::error::IoError e) {
  // A cause that is null or of another type makes the cast null, and the error is wrapped instead.
  if (const auto* inner = dynamic_cast<const BlobFormatError*>(e.cause())) return *inner;
  return BlobFormatError(std::move(e));
}

}  // namespace lumbrel_core::blob

/*
 * Decrypts a blob of known size as its bytes arrive. BlobOpener collects the header, checks it and
 * the size, works out the chunk count, then opens the chunks in order and passes each plaintext to
 * the writer. decrypt_blob_stream drives an opener from a reader. The first failure inside an
 * opener is stored and given back by later calls to push and finish, so a caller must reach a
 * successful finish before taking the output as complete.
 */
#include "lumbrel-core/blob/stream_decrypt.hpp"

#include <algorithm>

namespace lumbrel_core::blob {

std::expected<BlobHeader, BlobFormatError> check_blob_header(const BlobCipher& cipher,
                                                             std::span<const std::uint8_t> start) {
  // Both fixed bytes must be present before they are read; the full length is checked later, once
  // the cipher is known to match. Bytes after the header are ignored.
  if (start.size() < 2) return std::unexpected(BlobFormatError::Truncated{});
  if (start[0] != blob_format_version) return std::unexpected(BlobFormatError::UnsupportedVersion{start[0]});
  // An id that no cipher has and an id of a different cipher give separate errors, so this test
  // comes first.
  if (!cipher_id_from_byte(start[1])) return std::unexpected(BlobFormatError::UnknownCipher{start[1]});
  if (start[1] != cipher.id()) return std::unexpected(BlobFormatError::CipherMismatch{cipher.id(), start[1]});
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  if (start.size() < header_len) return std::unexpected(BlobFormatError::Truncated{});
  return BlobHeader(start[0], start[1], start.subspan(2, header_len - 2));
}

// Example with a 21-byte header and 16-byte tags: size 65,590 leaves a body of 65,569, which is 2
// chunks, and 65,569 - 32 gives 65,537 plaintext bytes.
std::expected<std::uint64_t, BlobFormatError> plaintext_size_of(const BlobCipher& cipher, std::uint64_t blob_size) {
  const std::uint64_t header_len = 2 + cipher.nonce_prefix_len();
  if (blob_size < header_len) return std::unexpected(BlobFormatError::Truncated{});
  const std::uint64_t tag = cipher.tag_len();
  const std::uint64_t stride = chunk_size + tag;
  const std::uint64_t body = blob_size - header_len;
  // An empty body is one empty chunk; each chunk costs a tag.
  const std::uint64_t chunks = body == 0 ? 1 : (body - 1) / stride + 1;
  // What remains for the last chunk must hold at least its tag. A body of 15 bytes with a 16-byte
  // tag fails here, and so does an empty body unless the tag length is 0.
  if (body - (chunks - 1) * stride < tag) return std::unexpected(BlobFormatError::Truncated{});
  return body - chunks * tag;
}

// The cipher is kept by reference and must outlive the opener.
BlobOpener::BlobOpener(const BlobCipher& cipher, std::uint64_t blob_size)
    : cipher_(cipher), blob_size_(blob_size), header_len_(2 + cipher.nonce_prefix_len()) {}

// Valid for index < chunks_ once the header was accepted. The last chunk takes the rest of the
// body: with a body of 65,569 and a stride of 65,552, chunk 1 has 17 bytes.
std::uint64_t BlobOpener::sealed_len(std::uint64_t index) const {
  const std::uint64_t stride = chunk_size + cipher_.tag_len();
  return index + 1 == chunks_ ? body_ - index * stride : stride;
}

// Keeps a copy, so the same error can be returned again.
std::expected<void, BlobFormatError> BlobOpener::fail(BlobFormatError error) {
  failure_ = std::move(error);
  return std::unexpected(*failure_);
}

// Needs sealed to be exactly one chunk, at least a tag long; the size check in push ensures that
// for the last one. The plaintext replaces the front of the sealed bytes, so the caller's buffer
// is changed.
std::expected<void, BlobFormatError> BlobOpener::open(std::span<std::uint8_t> sealed, const PlainWrite& write) {
  const std::uint64_t i = next_chunk_;
  const bool last = i + 1 == chunks_;
  if (i == last_chunk_index && !last) return fail(BlobFormatError::TooManyChunks{});
  const std::span<std::uint8_t> opened = sealed.first(sealed.size() - cipher_.tag_len());
  // The index and the last flag go into the decryption, so chunks must be opened strictly in
  // order. write runs only after this succeeds.
  if (auto r = cipher_.decrypt_chunk_into(*header_, static_cast<std::uint32_t>(i), last, sealed, opened); !r) {
    return fail(std::move(r.error()));
  }
  ++next_chunk_;
  if (auto w = write(opened); !w) return fail(BlobFormatError(std::move(w.error())));
  return {};
}

std::expected<void, BlobFormatError> BlobOpener::push(std::span<std::uint8_t> bytes, const PlainWrite& write) {
  if (failure_) return std::unexpected(*failure_);
  // pushed_ never exceeds blob_size_, so the subtraction cannot wrap.
  if (bytes.size() > blob_size_ - pushed_) {
    return fail(BlobFormatError(platform::error::IoError(platform::error::IoErrorKind::InvalidData,
                                                         "more bytes than the blob holds")));
  }
  pushed_ += bytes.size();
  if (!header_) {
    // Taking the smaller value lets a blob shorter than a header reach the check and fail: a
    // 10-byte blob stops waiting at 10 bytes and gets Truncated.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(blob_size_, header_len_));
    const std::size_t n = std::min(want - start_.size(), bytes.size());
    start_.insert(start_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (start_.size() < want) return {};
    auto header = check_blob_header(cipher_, start_);
    if (!header) return fail(std::move(header.error()));
    // Must pass before the sizes below are worked out, because the chunk loop relies on a last
    // chunk that can hold its tag.
    if (auto plain = plaintext_size_of(cipher_, blob_size_); !plain) return fail(std::move(plain.error()));
    header_ = *header;
    body_ = blob_size_ - header_len_;
    chunks_ = body_ == 0 ? 1 : (body_ - 1) / (chunk_size + cipher_.tag_len()) + 1;
  }
  // A chunk of no bytes (the empty plaintext without a tag) is opened too.
  while (next_chunk_ < chunks_ && (!bytes.empty() || sealed_len(next_chunk_) == 0)) {
    const auto len = static_cast<std::size_t>(sealed_len(next_chunk_));
    // A chunk is opened in place only when no part of it is waiting in cut_; otherwise its bytes
    // would be out of order.
    if (cut_.empty() && bytes.size() >= len) {
      if (auto r = open(bytes.first(len), write); !r) return r;
      bytes = bytes.subspan(len);
      continue;
    }
    const std::size_t n = std::min(len - cut_.size(), bytes.size());
    cut_.insert(cut_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (cut_.size() < len) break;
    // Its plaintext must outlive a chunk gathered later in this push.
    std::swap(cut_, gathered_);
    // cut_ now holds the older buffer, whose capacity is used again. At most one gathered chunk is
    // completed per push, so gathered_ is not replaced twice.
    cut_.clear();
    if (auto r = open(gathered_, write); !r) return r;
  }
  return {};
}

std::expected<void, BlobFormatError> BlobOpener::resume(const OpenedPoint& point) {
  const auto invalid = [](const char* what) {
    return BlobFormatError(platform::error::IoError(platform::error::IoErrorKind::InvalidData, what));
  };
  // This refusal is not stored, so an opener already in use can carry on.
  if (pushed_ != 0 || failure_) return std::unexpected(invalid("an opener resumes only before its first byte"));
  if (point.header.size() != std::min<std::uint64_t>(blob_size_, header_len_)) {
    return fail(invalid("the resumed header has another length"));
  }
  std::vector<std::uint8_t> header = point.header;
  // Sending the header through push repeats all its checks. The writer does nothing, since the
  // only chunk that could open here is an empty one.
  if (auto r = push(header, [](std::span<const std::uint8_t>) -> std::expected<void, platform::error::IoError> {
        return {};
      });
      !r) {
    return r;
  }
  // A point equal to chunks_ is allowed: everything was opened, and finish succeeds at once.
  if (point.chunks > chunks_) return fail(invalid("the resumed point lies past the blob"));
  next_chunk_ = point.chunks;
  // Counts the skipped chunks as pushed, so the size limit still holds. With a 21-byte header,
  // 16-byte tags and 2 chunks done, this is 131,125.
  pushed_ = chunk_offset(point.chunks);
  return {};
}

std::optional<OpenedPoint> BlobOpener::point() const {
  if (!header_ || failure_) return std::nullopt;
  return OpenedPoint{start_, next_chunk_};
}

// Uses only values set by the constructor, so it works before the header arrives.
std::uint64_t BlobOpener::chunk_offset(std::uint64_t index) const {
  const std::uint64_t stride = chunk_size + cipher_.tag_len();
  return std::min(blob_size_, header_len_ + index * stride);
}

std::expected<std::uint64_t, BlobFormatError> BlobOpener::finish() const {
  if (failure_) return std::unexpected(*failure_);
  if (!header_ || next_chunk_ < chunks_) return std::unexpected(BlobFormatError::Truncated{});
  return body_ - chunks_ * cipher_.tag_len();
}

std::expected<std::uint64_t, BlobFormatError> decrypt_blob_stream(const BlobCipher& cipher, std::uint64_t blob_size,
                                                                  const BlobRead& read, const PlainWrite& write) {
  BlobOpener opener(cipher, blob_size);
  // At most 262,144 bytes are read at once. Chunks are decrypted inside this buffer and the next
  // read overwrites it, so write must use or copy its bytes before the next read.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(blob_size, 1 << 18)));
  while (opener.pushed() < blob_size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), blob_size - opener.pushed()));
    auto n = read(std::span(buf).first(want));
    if (!n) return std::unexpected(BlobFormatError(std::move(n.error())));
    // Shorter than it says: what came is checked first, then the cut.
    if (*n == 0) break;
    if (auto r = opener.push(std::span(buf).first(*n), write); !r) return std::unexpected(r.error());
  }
  // The loop does not run for size 0; an empty push makes the header check report Truncated.
  if (blob_size == 0) {
    if (auto r = opener.push({}, write); !r) return std::unexpected(r.error());
  }
  return opener.finish();
}

}  // namespace lumbrel_core::blob

/*
 * Makes any byte range of an encrypted blob again from its plaintext, without making the bytes
 * before it. read_range refuses bad ranges first, then walks from front to back: header bytes are
 * copied from the stored header, and for later positions locate names the chunk, whose whole
 * plaintext is read through PlaintextAt and sealed. BytesAt serves that interface from memory.
 */
#include "lumbrel-core/blob/range.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto/secret.hpp"

namespace lumbrel_core::blob {

using platform::error::IoError;
using platform::error::IoErrorKind;

std::expected<std::size_t, IoError> BytesAt::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Past the end this reports 0 bytes, and it keeps the subtraction below from wrapping.
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

// The initialisers of header_ and size_ read cipher_, so cipher_ must stay declared before them in
// the class.
MadeBlob::MadeBlob(std::shared_ptr<const BlobCipher> cipher, const platform::blake3::Hash& plaintext_hash,
                   std::uint64_t plaintext_size)
    : cipher_(std::move(cipher)),
      header_(make_blob_header(*cipher_, plaintext_hash)),
      plaintext_size_(plaintext_size),
      size_(encrypted_size(*cipher_, plaintext_size)) {}

// Needs position >= header_.size(), or the subtraction wraps. With a 21-byte header and a 16-byte
// tag the stride is 65,552, so position 65,573 gives chunk 1, offset 0.
MadeBlob::Location MadeBlob::locate(std::uint64_t position) const {
  const std::uint64_t stride = chunk_size + cipher_->tag_len();
  const std::uint64_t rel = position - header_.size();
  return {rel / stride, rel % stride};
}

namespace {

// Reads exactly out.size() bytes at `offset`; a short plaintext means the file
// no longer holds what was recorded.
std::expected<void, BlobFormatError> read_exact_at(PlaintextAt& plaintext, std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = plaintext.read_at(offset + got, out.subspan(got));
    if (!n) return std::unexpected(BlobFormatError(std::move(n.error())));
    if (*n == 0) return std::unexpected(BlobFormatError::PlaintextChanged{});
    got += *n;
  }
  return {};
}

}  // namespace

std::expected<void, BlobFormatError> MadeBlob::read_range(PlaintextAt& plaintext, std::uint64_t start,
                                                          std::span<std::uint8_t> out) const {
  // Comparing against size_ - start avoids an overflow in start + out.size(). An empty range at
  // size_ itself passes.
  if (start > size_ || out.size() > size_ - start) {
    return std::unexpected(BlobFormatError(IoError(IoErrorKind::InvalidInput, "the range ends past the end of the blob")));
  }
  // Chunk numbers grow with position, so testing the last byte covers the range. A range inside
  // the header is left out because locate cannot take it. This also comes before the index is
  // narrowed to 32 bits.
  if (!out.empty() && start + out.size() > header_.size() &&
      locate(start + out.size() - 1).chunk >= max_chunks) {
    return std::unexpected(BlobFormatError::TooManyChunks{});
  }
  const std::uint64_t chunks = chunk_count(plaintext_size_);
  const std::size_t tag = cipher_->tag_len();
  std::vector<std::uint8_t> scratch;

  std::uint64_t pos = start;
  std::span<std::uint8_t> rest = out;
  while (!rest.empty()) {
    if (pos < header_.size()) {
      const std::size_t n = std::min<std::uint64_t>(rest.size(), header_.size() - pos);
      std::memcpy(rest.data(), header_.bytes().data() + pos, n);
      pos += n;
      rest = rest.subspan(n);
      continue;
    }
    const Location at = locate(pos);
    const std::uint64_t plain_start = at.chunk * chunk_size;
    // The last chunk may be short: for 65,541 plaintext bytes, chunk 1 starts at 65,536 and holds
    // 5.
    const std::size_t plain_len = std::min<std::uint64_t>(chunk_size, plaintext_size_ - plain_start);
    const std::size_t sealed_len = plain_len + tag;
    const bool last = at.chunk + 1 == chunks;
    const auto index = static_cast<std::uint32_t>(at.chunk);

    // A whole sealed chunk is made straight into `out`; a part of one goes
    // through a scratch buffer.
    const bool whole = at.offset == 0 && rest.size() >= sealed_len;
    std::span<std::uint8_t> target;
    if (whole) {
      target = rest.first(sealed_len);
    } else {
      // Only the first and last chunks of a range can be partial, so the buffer is used at most
      // twice.
      scratch.resize(sealed_len);
      target = scratch;
    }
    if (auto ok = read_exact_at(plaintext, plain_start, target.first(plain_len)); !ok) return ok;
    // Seals in place: the plaintext sits at the front of target, with room for the tag behind it.
    if (auto ok = cipher_->encrypt_chunk_into(header_, index, last, target.first(plain_len), target); !ok) return ok;
    const std::size_t n = std::min<std::uint64_t>(rest.size(), sealed_len - at.offset);
    if (!whole) std::memcpy(rest.data(), scratch.data() + at.offset, n);
    pos += n;
    rest = rest.subspan(n);
  }
  platform::crypto::wipe(scratch.data(), scratch.size());
  return {};
}

}  // namespace lumbrel_core::blob

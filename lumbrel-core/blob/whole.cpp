/*
 * Seals a plaintext into one contiguous blob, a header followed by chunks that each carry a tag,
 * and opens such a blob again. The vector-returning functions size a buffer and leave the work to
 * the _into variants, which walk the chunks in order with separate input and output positions.
 * Each chunk is processed with the header, its index and a flag for the last one, so both
 * directions must agree on these three. A failed decryption wipes the output before it returns.
 */
#include "lumbrel-core/blob/whole.hpp"

#include <algorithm>
#include <cassert>

#include "lumbrel-core/blob/stream_decrypt.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::blob {

std::expected<std::vector<std::uint8_t>, BlobFormatError> encrypt_blob(const BlobCipher& cipher,
                                                                       std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(encrypted_size(cipher, plaintext.size()));
  if (auto ok = encrypt_blob_into(cipher, plaintext, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, BlobFormatError> encrypt_blob_into(const BlobCipher& cipher, std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out) {
  assert(out.size() == encrypted_size(cipher, plaintext.size()));
  const std::uint64_t chunks = chunk_count(plaintext.size());
  // Checked before hashing and before anything is written; it also keeps the index within the 32
  // bits it is cast to below.
  if (chunks > max_chunks) return std::unexpected(BlobFormatError::TooManyChunks{});
  // The header depends on the hash of the whole plaintext, so the data is gone through once here
  // and again while sealing.
  const BlobHeader header = make_blob_header(cipher, platform::blake3::hash(plaintext));
  const std::size_t tag = cipher.tag_len();

  std::copy(header.bytes().begin(), header.bytes().end(), out.begin());
  std::size_t at = header.size();
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t begin = static_cast<std::size_t>(i * chunk_size);
    // For 65,537 bytes in chunks of 65,536, the first pass takes 65,536 and the second begins at
    // 65,536 and takes 1.
    const std::size_t len = std::min(chunk_size, plaintext.size() - begin);
    auto sealed = cipher.encrypt_chunk_into(header, static_cast<std::uint32_t>(i), i + 1 == chunks,
                                            plaintext.subspan(begin, len), out.subspan(at, len + tag));
    // The header and earlier chunks are already in the buffer at this point, so its content is of
    // no use after a failure.
    if (!sealed) return std::unexpected(sealed.error());
    at += len + tag;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, BlobFormatError> decrypt_blob(const BlobCipher& cipher,
                                                                       std::span<const std::uint8_t> blob) {
  // Larger than the plaintext needs, because decrypt_blob_into requires room for the blob's full
  // size; the excess is cut off below.
  std::vector<std::uint8_t> out(blob.size());
  auto n = decrypt_blob_into(cipher, blob, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

std::expected<std::size_t, BlobFormatError> decrypt_blob_into(const BlobCipher& cipher,
                                                              std::span<const std::uint8_t> blob,
                                                              std::span<std::uint8_t> out) {
  assert(out.size() >= blob.size());
  auto checked = check_blob_header(cipher, blob);
  if (!checked) return std::unexpected(checked.error());
  const BlobHeader& header = *checked;
  auto plain = plaintext_size_of(cipher, blob.size());
  if (!plain) return std::unexpected(plain.error());
  const std::size_t plain_len = static_cast<std::size_t>(*plain);

  const std::size_t header_len = header.size();
  const std::size_t tag = cipher.tag_len();
  const std::size_t stride = chunk_size + tag;
  const std::size_t body = blob.size() - header_len;
  // Rounds up. With a 16-byte tag the stride is 65,552: a body of 65,552 gives 1 chunk, and 65,569
  // gives 2 with a last_len of 17, one plaintext byte. An empty body is handled apart because body
  // - 1 would wrap around.
  const std::uint64_t chunks = body == 0 ? 1 : (body - 1) / stride + 1;
  const std::size_t last_len = body - static_cast<std::size_t>((chunks - 1) * stride);

  std::size_t in_at = header_len;
  std::size_t out_at = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    // A chunk at the highest index must be the last. Testing this inside the loop lets a bad
    // earlier chunk be reported first, and stops before the index outgrows its 32-bit cast.
    if (i == last_chunk_index && !last) {
      platform::crypto::wipe(out.data(), plain_len);
      return std::unexpected(BlobFormatError::TooManyChunks{});
    }
    const std::size_t len = last ? last_len : stride;
    auto opened = cipher.decrypt_chunk_into(header, static_cast<std::uint32_t>(i), last, blob.subspan(in_at, len),
                                            out.subspan(out_at, len - tag));
    if (!opened) {
      // Chunks before this one are already in the buffer as plaintext, so the whole plaintext
      // range is cleared, not just the current chunk.
      platform::crypto::wipe(out.data(), plain_len);
      return std::unexpected(opened.error());
    }
    in_at += len;
    out_at += len - tag;
  }
  return plain_len;
}

std::expected<std::size_t, BlobFormatError> read_blob_plaintext(const BlobCipher& cipher,
                                                                std::span<const std::uint8_t> blob,
                                                                std::vector<std::uint8_t>& output) {
  const std::size_t before = output.size();
  // The blob must not lie inside output, since growing the vector may move its storage and leave
  // the span dangling.
  output.resize(before + blob.size());
  auto n = decrypt_blob_into(cipher, blob, std::span(output).subspan(before));
  // Keeps the earlier content plus the plaintext, or the earlier content alone on failure.
  output.resize(n ? before + *n : before);
  return n;
}

}  // namespace lumbrel_core::blob

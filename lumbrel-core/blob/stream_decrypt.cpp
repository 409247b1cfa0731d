#include "lumbrel-core/blob/stream_decrypt.hpp"

#include <vector>

namespace lumbrel_core::blob {

std::expected<BlobHeader, BlobFormatError> check_blob_header(const BlobCipher& cipher,
                                                             std::span<const std::uint8_t> start) {
  if (start.size() < 2) return std::unexpected(BlobFormatError::Truncated{});
  if (start[0] != blob_format_version) return std::unexpected(BlobFormatError::UnsupportedVersion{start[0]});
  if (!cipher_id_from_byte(start[1])) return std::unexpected(BlobFormatError::UnknownCipher{start[1]});
  if (start[1] != cipher.id()) return std::unexpected(BlobFormatError::CipherMismatch{cipher.id(), start[1]});
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  if (start.size() < header_len) return std::unexpected(BlobFormatError::Truncated{});
  return BlobHeader(start[0], start[1], start.subspan(2, header_len - 2));
}

std::expected<std::uint64_t, BlobFormatError> plaintext_size_of(const BlobCipher& cipher, std::uint64_t blob_size) {
  const std::uint64_t header_len = 2 + cipher.nonce_prefix_len();
  if (blob_size < header_len) return std::unexpected(BlobFormatError::Truncated{});
  const std::uint64_t tag = cipher.tag_len();
  const std::uint64_t stride = chunk_size + tag;
  const std::uint64_t body = blob_size - header_len;
  // An empty body is one empty chunk; each chunk costs a tag.
  const std::uint64_t chunks = body == 0 ? 1 : (body - 1) / stride + 1;
  if (body - (chunks - 1) * stride < tag) return std::unexpected(BlobFormatError::Truncated{});
  return body - chunks * tag;
}

namespace {

// Reads exactly out.size() bytes; a short blob is Truncated.
std::expected<void, BlobFormatError> read_exactly(const BlobRead& read, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  while (at < out.size()) {
    auto n = read(out.subspan(at));
    if (!n) return std::unexpected(BlobFormatError(std::move(n.error())));
    if (*n == 0) return std::unexpected(BlobFormatError::Truncated{});
    at += *n;
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, BlobFormatError> decrypt_blob_stream(const BlobCipher& cipher, std::uint64_t blob_size,
                                                                  const BlobRead& read, const PlainWrite& write) {
  const std::size_t header_len = 2 + cipher.nonce_prefix_len();
  std::vector<std::uint8_t> start(blob_size < header_len ? static_cast<std::size_t>(blob_size) : header_len);
  if (auto r = read_exactly(read, start); !r) return std::unexpected(r.error());
  auto header = check_blob_header(cipher, start);
  if (!header) return std::unexpected(header.error());
  auto plain = plaintext_size_of(cipher, blob_size);
  if (!plain) return std::unexpected(plain.error());

  const std::size_t tag = cipher.tag_len();
  const std::uint64_t stride = chunk_size + tag;
  const std::uint64_t body = blob_size - header_len;
  const std::uint64_t chunks = body == 0 ? 1 : (body - 1) / stride + 1;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(stride, body)));
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const bool last = i + 1 == chunks;
    if (i == last_chunk_index && !last) return std::unexpected(BlobFormatError::TooManyChunks{});
    const std::size_t len = static_cast<std::size_t>(last ? body - i * stride : stride);
    const std::span<std::uint8_t> sealed = std::span(chunk).first(len);
    if (auto r = read_exactly(read, sealed); !r) return std::unexpected(r.error());
    const std::span<std::uint8_t> opened = sealed.first(len - tag);
    if (auto r = cipher.decrypt_chunk_into(*header, static_cast<std::uint32_t>(i), last, sealed, opened); !r) {
      return std::unexpected(r.error());
    }
    if (auto w = write(opened); !w) return std::unexpected(BlobFormatError(std::move(w.error())));
  }
  return *plain;
}

}  // namespace lumbrel_core::blob

/*
 * Reads one request from a stream and sorts it by its first byte. read_request takes the kind byte
 * and then either reads the body to the end of the stream (read_body_to_end) or reads a length and
 * that many bytes (read_varint, then read_growing). Both ways collect the body through
 * read_growing, which treats an early end as success, so its callers must compare sizes. Only a
 * get request is returned decoded; for the other accepted kinds just the kind byte is passed on.
 */
#include "quay-blobs/provider/read_request.hpp"

#include <array>
#include <vector>

#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::provider {

using platform::error::IoError;
using platform::error::IoErrorKind;
using util::stream::io_error_from;
using Result = std::expected<ReceivedRequest, IoError>;

namespace {

// Appends up to `n` bytes as they arrive; fewer when the stream ends first.
asio::awaitable<std::expected<void, IoError>> read_growing(platform::net::RecvStream& stream, std::size_t n,
                                                           std::vector<std::uint8_t>& out) {
  std::size_t left = n;
  while (left > 0) {
    // Asks for no more than is still missing, so bytes after the first `n` stay on the stream.
    auto chunk = co_await stream.read_chunk(left);
    if (!chunk) co_return std::unexpected(io_error_from(chunk.error()));
    if (!*chunk) break;
    const auto bytes = (*chunk)->span();
    out.insert(out.end(), bytes.begin(), bytes.end());
    left -= bytes.size();
  }
  co_return std::expected<void, IoError>{};
}

// The body up to the end of the stream, at most `limit` bytes of it.
asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_body_to_end(
    platform::net::RecvStream& stream, std::size_t limit) {
  std::vector<std::uint8_t> body;
  auto read = co_await read_growing(stream, limit, body);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A full body may have been cut by the limit, so the end still has to be confirmed. A shorter
  // one stopped because the end was already seen.
  if (body.size() == limit) {
    auto end = co_await util::stream::recv_stream_expect_end(stream);
    if (!end) co_return std::unexpected(std::move(end.error()));
  }
  co_return body;
}

// A varint read byte by byte, so nothing past it is taken from the stream.
asio::awaitable<std::expected<std::uint64_t, IoError>> read_varint(platform::net::RecvStream& stream) {
  // Seven bits per byte, lowest group first, the high bit meaning that more follow: 0x81 0x80 0x40
  // gives 1 + 0 + 64 * 16,384 = 1,048,577.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    std::array<std::uint8_t, 1> byte{};
    auto r = co_await util::stream::recv_stream_read_bytes(stream, byte);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The tenth byte is shifted by 63, so only its lowest bit fits; a larger value, or a
    // continuation bit, is an overflow.
    if (i == 9 && byte[0] > 1) break;
    value |= static_cast<std::uint64_t>(byte[0] & 0x7F) << (7 * i);
    if ((byte[0] & 0x80) == 0) co_return value;
  }
  co_return std::unexpected(IoError(IoErrorKind::InvalidData, "Varint is too large for u64"));
}

}  // namespace

asio::awaitable<Result> read_request(platform::net::RecvStream& stream) {
  std::array<std::uint8_t, 1> kind{};
  auto k = co_await util::stream::recv_stream_read_bytes(stream, kind);
  if (!k) co_return std::unexpected(std::move(k.error()));
  ReceivedRequest out{kind[0], std::nullopt};
  switch (kind[0]) {
    case get::kind_get: {
      auto body = co_await read_body_to_end(stream, get::max_request_size);
      if (!body) co_return std::unexpected(std::move(body.error()));
      auto request = get::decode_get_body(*body);
      if (!request) co_return std::unexpected(std::move(request.error()));
      out.get = std::move(*request);
      co_return out;
    }
    case get::kind_observe:
    case get::kind_get_many: {
      auto body = co_await read_body_to_end(stream, get::max_request_size);
      // The body is dropped once its end is reached, and `get` stays unset.
      if (!body) co_return std::unexpected(std::move(body.error()));
      co_return out;
    }
    case get::kind_push: {
      auto len = co_await read_varint(stream);
      if (!len) co_return std::unexpected(std::move(len.error()));
      // Must come before the read and the narrowing to size_t: the declared length is the peer's
      // word and can be any 64-bit value.
      if (*len > get::max_request_size) co_return std::unexpected(IoError(IoErrorKind::InvalidData, "length prefix too large"));
      std::vector<std::uint8_t> body;
      auto read = co_await read_growing(stream, static_cast<std::size_t>(*len), body);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (body.size() < *len) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "push request cut short"));
      // Its layout is a get body's; it is read only to tell a readable request from an unreadable one.
      auto request = get::decode_get_body(body);
      if (!request) co_return std::unexpected(std::move(request.error()));
      co_return out;
    }
    default:
      co_return std::unexpected(IoError(IoErrorKind::InvalidData, "failed to deserialize request type"));
  }
}

}  // namespace quay_blobs::provider

// QUIC stream operations of the blob transfer code: write a buffer whole, read exactly or up
// to a length, and require the end of a stream.
//
// Every transport failure becomes an I/O error whose kind callers test: a peer's reset or
// stop (and a rejected early-data stream) is "connection reset"; a lost connection or a
// stream that is gone is "not connected". The transport's failure is kept as the I/O
// error's cause, so its code stays findable (`stream_error_code`). A stream that ends
// before a read has begun is "unexpected end of file"; one that ends in the middle of a
// read is "invalid data".
//
// Each operation needs its stream direction to itself while it runs; the two directions of
// one stream may be used by different tasks at once. Abandoning an operation loses what it
// read and keeps what the stream already accepted.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/io_error.hpp"
#include "platform/net/connection.hpp"
#include "quay-blobs/protocol/bytes.hpp"

namespace quay_blobs::util::stream {

using platform::error::IoError;
using quay_blobs::protocol::Bytes;

// Writes every byte of `data`, waiting while flow control allows no more.
asio::awaitable<std::expected<void, IoError>> stream_send_bytes(platform::net::SendStream& stream, Bytes data);
// Writes every byte of `parts`, in order, as one write.
asio::awaitable<std::expected<void, IoError>> stream_send_chunks(platform::net::SendStream& stream,
                                                                 std::vector<platform::net::Bytes> parts);
// The same bytes, shared with the transport without a copy.
platform::net::Bytes transport_bytes(Bytes data);

// Up to `n` bytes: fewer (possibly none) when the stream ends first, which is no error.
// Allocates `n` bytes up front: callers bound `n`.
asio::awaitable<std::expected<Bytes, IoError>> recv_stream_read_buf(platform::net::RecvStream& stream,
                                                                    std::size_t n);

// Fills `buf` from the stream.
asio::awaitable<std::expected<void, IoError>> recv_stream_read_bytes(platform::net::RecvStream& stream,
                                                                     std::span<std::uint8_t> buf);

// Exactly `n` bytes in a new buffer, failing as `recv_stream_read_bytes` does.
asio::awaitable<std::expected<Bytes, IoError>> recv_stream_read_buf_exact(platform::net::RecvStream& stream,
                                                                          std::size_t n);

// Succeeds when the stream is over; one more byte fails with "invalid data" and the message
// "unexpected data"; other failures pass on unchanged.
asio::awaitable<std::expected<void, IoError>> recv_stream_expect_end(platform::net::RecvStream& stream);

// The I/O errors that transport failures become.
IoError io_error_from(const platform::net::ReadError& e);
IoError io_error_from(const platform::net::WriteError& e);

// The application code of a peer's stream reset or stop, found along `e`'s chain (through
// the causes of I/O errors too); nullopt when the failure was none of these.
std::optional<std::uint64_t> stream_error_code(const platform::error::Error& e);

}  // namespace quay_blobs::util::stream

// Reading a request off the provider's side of a stream.
//
// The kind byte is read alone. Kinds 0, 1 and 9 run to the end of the
// requester's direction: at most 1,048,576 bytes of body, whose end is then
// required. Kind 8 is preceded by its length as a varint. Any other kind byte
// fails with "failed to deserialize request type". A get body is decoded;
// bodies of the kinds this program never serves are only read.
//
// A peer is not trusted: the body buffer grows as bytes arrive (never sized
// from a declared length), so a request costs memory in proportion to what
// the peer really sent. Failures are I/O errors; the texts of the kind byte
// and the length prefix are of the invalid-data kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/error/io_error.hpp"
#include "platform/net/connection.hpp"
#include "quay-blobs/protocol/ranges_seq.hpp"

namespace quay_blobs::provider {

struct ReceivedRequest {
  std::uint8_t kind = 0;
  // The decoded request of a kind 0 body.
  std::optional<protocol::GetRequest> get;
};

asio::awaitable<std::expected<ReceivedRequest, platform::error::IoError>> read_request(
    platform::net::RecvStream& stream);

}  // namespace quay_blobs::provider

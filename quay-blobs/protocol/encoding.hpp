// The remote form of a store request: the LEB128 length of the body, then the
// body — the request's index byte and its fields in the compact encoding.
//
//   WaitIdleRequest           01 14
//   ObserveRequest for H      21 06 H
//   ImportBaoRequest H, 300   23 03 H AC 02
//
// A request whose path is not valid UTF-8 cannot be encoded; nothing is written
// for it. A body above 16 MiB is refused before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/channel_error.hpp"
#include "quay-blobs/protocol/compact.hpp"
#include "quay-blobs/protocol/request.hpp"

namespace quay_blobs::protocol {

enum class EncodeFailure { PathNotUtf8 };

// The exact length of the body `encode_store_request` writes (without prefix).
std::expected<std::uint64_t, EncodeFailure> store_request_encoded_size(const Request& request);

// Appends prefix and body; on failure (an invalid-data I/O error) appends nothing.
std::expected<void, platform::error::IoError> encode_store_request(std::vector<std::uint8_t>& out,
                                                                   const Request& request);
std::expected<void, platform::error::IoError> encode_store_request(InlineBuffer<128>& out, const Request& request);

// What a client writes to a stream: the frame of `request` in `out`, refusing a
// body above `max_message_size` (MaxMessageSizeExceeded) and an unencodable one
// (Io, invalid data); on failure `out` is left as it was.
std::expected<void, error::WriteError> write_store_request_frame(InlineBuffer<128>& out, const Request& request);

// Reads one request body (index byte and fields, nothing after them).
std::expected<Request, DecodeFailure> decode_store_request(std::span<const std::uint8_t> body);
// Reads one framed request: the length prefix (refused above the limit before
// any room is reserved) and exactly that many body bytes.
std::expected<Request, DecodeFailure> decode_store_request_frame(std::span<const std::uint8_t> frame);

}  // namespace quay_blobs::protocol

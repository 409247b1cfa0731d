// Serving one GET request that has been read and accepted: for each wanted
// blob its size header and its verified range encoding, forwarded item by
// item from the store's export (nothing is hashed or buffered here beyond the
// item in hand, so the export is paced by the stream's flow control), with the
// transfer reported to the provider events. A failure resets the response
// direction with its code (1 permission, 2 limit, 3 anything else); success
// leaves finishing the direction to the caller's release of the stream.
//
// One call per request stream; many run at once and share only the store
// client and the events channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/error/serve_error.hpp"
#include "quay-blobs/provider/events/events.hpp"

namespace quay_blobs::provider {

using error::ExportBaoError;
using error::HandleGetError;
using events::TransferReporter;
using protocol::ChunkRanges;
using protocol::GetRequest;
using protocol::Hash;

inline constexpr std::string_view log_target = "quay_blobs::provider";

// The stream a request came on and what its serving counts.
struct StreamContext {
  platform::net::SendStream& send;
  platform::net::RecvStream& recv;
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  // Taken right before the serving of the request begins.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  // The request itself is read by the caller and not counted.
  std::uint64_t bytes_read = 0;

  // The counts as they stand and the time since `start` (zero when the clock
  // reads earlier).
  events::TransferStats with_elapsed_since_start() const;
};

// The request number of a stream: its QUIC identifier shifted right by two
// (the requester's first stream is 0, the second 1, ...).
inline std::uint64_t request_index_of(std::uint64_t stream_id) { return stream_id >> 2; }

asio::awaitable<std::expected<void, HandleGetError>> provider_handle_get(api::BlobStoreClient store,
                                                                         GetRequest request, StreamContext& ctx,
                                                                         events::EventSender events);

// Writes one blob's part of the response: the size, then the encoding of `ranges`.
asio::awaitable<std::expected<void, ExportBaoError>> send_blob(api::BlobStoreClient store, std::uint64_t position,
                                                               Hash hash, ChunkRanges ranges, StreamContext& ctx,
                                                               TransferReporter& reporter);

// The code a failed request's response is reset with.
std::uint64_t handle_get_error_code(const HandleGetError& e);

}  // namespace quay_blobs::provider

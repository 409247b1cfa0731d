// One blob's GET exchange opened on a new stream: the request sent, the
// size header read and taken by the caller. Shared by the fetches that read
// a blob's encoding themselves instead of handing it to a store.
//
// Runs in the caller's task; what it gives back is that task's alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "quay-blobs/get/receive.hpp"
#include "quay-blobs/util/stream/reader.hpp"

namespace quay_blobs::get {

struct OpenedGet {
  platform::net::SendStream tx;
  std::unique_ptr<platform::net::RecvStream> rx;            // the reader refers to it
  std::unique_ptr<util::stream::StreamReader> stream;
  GetState state;
  std::uint64_t size = 0;  // announced, not yet proven
};

// Sends the request for `ranges` of `hash` and reads the announced size,
// which `accepts` must take (none set refuses every size).
asio::awaitable<std::expected<OpenedGet, GetError>> open_blob_get(platform::net::Connection connection, Hash hash,
                                                                  ChunkRanges ranges,
                                                                  const std::function<bool(std::uint64_t)>& accepts);

// Fills `into` from the stream, without a wait when it has all arrived.
asio::awaitable<std::expected<void, platform::error::IoError>> read_into(util::stream::StreamReader& stream,
                                                                         std::span<std::uint8_t> into);

// A read that failed while `at_end` was due.
GetError read_failure(platform::error::IoError error, DecodeError at_end);

// Reads the parent that `decoder` has due (node `node`) and checks it;
// its bytes are counted in `state`.
asio::awaitable<std::expected<void, GetError>> take_parent(util::stream::StreamReader& stream,
                                                           platform::bao::ResponseDecoder& decoder, GetState& state,
                                                           std::uint64_t node);

// After the last wanted item: a byte more is logged and tolerated.
asio::awaitable<std::expected<void, GetError>> check_stream_end(util::stream::StreamReader& stream);

}  // namespace quay_blobs::get

// Fetching chosen chunks of one blob into a caller's sink instead of into a
// store: the same GET exchange on a new stream, every leaf verified against
// the hash before the sink sees a byte of it. Verified leaves that follow
// each other are gathered into one window and handed over together, with
// the blob offset of their first byte, in the order of the blob.
//
// Memory: two windows. The next window fills from the stream while the sink
// takes the one before (in a task of its own, one window at a time, in
// order); once both are full nothing more is read, so a slow sink holds the
// provider back through the stream's flow control. A window the sink refuses
// stops the fetch at the next hand-over or at its end, and the fetch never
// returns while the sink still holds a window.
//
// Runs in the caller's task, which the callbacks are called in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "quay-blobs/get/receive.hpp"

namespace quay_blobs::get {

struct SinkFetch {
  ChunkRanges ranges = ChunkRanges::all();
  // Asked with the announced size before a byte of the blob is read; false
  // (or none set) refuses the blob with a local failure.
  std::function<bool(std::uint64_t announced)> accepts;
  // Verified bytes at their blob offset; false stops the fetch with a local
  // failure. The bytes are the sink's to change until it returns. Called
  // from a task of its own, while the fetch goes on reading; a fetch that is
  // aborted meanwhile is gone before that call ends, so the callback owns
  // what it refers to (its copy and the window stay alive until it returns).
  std::function<asio::awaitable<bool>(std::uint64_t offset, std::span<std::uint8_t> bytes)> write;
  // After a window was handed to the sink (which may still be taking it),
  // and before a wait for more once at least four chunk groups and a tenth
  // of a second came since the last value; false stops the fetch.
  std::function<asio::awaitable<bool>(const Stats&)> on_progress;
  std::size_t window = std::size_t{1} << 20;  // at least one chunk group
};

asio::awaitable<std::expected<Stats, GetError>> remote_fetch_into_sink(platform::net::Connection connection, Hash hash,
                                                                       SinkFetch fetch);

}  // namespace quay_blobs::get

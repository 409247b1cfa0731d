// Fetching one whole blob into memory instead of into a store: the same GET
// exchange on a new stream, every item verified against the hash before it
// counts, and the bytes handed back only once the whole blob is in and every
// chunk of it verified. Nothing of a fetch that fails is kept, and no store
// is asked or written: for small blobs that the receiver uses at once.
//
// Memory: the blob's announced size, once `accepts` has taken it, is the one
// buffer a fetch holds; leaves are read straight into it, and every byte of
// it is written before it is handed back.
//
// Runs in the caller's task, which `on_progress` is called in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "quay-blobs/get/receive.hpp"

namespace quay_blobs::get {

struct MemoryBlob {
  std::vector<std::uint8_t> bytes;
  Stats stats;
};

struct MemoryFetch {
  // Asked with the announced size before a byte of the blob is read; false
  // (or none set) refuses the blob with a local failure.
  std::function<bool(std::uint64_t announced)> accepts;
  // After each run of items that came together, with the counters so far;
  // false stops the fetch with a local failure.
  std::function<asio::awaitable<bool>(const Stats&)> on_progress;
};

// A whole blob's buffer comes from a small free list shared by every fetch
// into memory; a caller done with a blob's bytes may give its buffer back, so
// the next blob is read into memory that is neither zeroed nor faulted in
// afresh. The list keeps at most 16 buffers and 16 MiB; what does not fit is
// freed. Thread-safe.
void give_back_blob_buffer(std::vector<std::uint8_t> buffer);

asio::awaitable<std::expected<MemoryBlob, GetError>> remote_fetch_into_memory(platform::net::Connection connection,
                                                                              Hash hash, MemoryFetch fetch);

}  // namespace quay_blobs::get

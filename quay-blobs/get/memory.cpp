#include "quay-blobs/get/memory.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/get/opened.hpp"

namespace quay_blobs::get {

namespace de = error::decode_error;
using Decoder = platform::bao::ResponseDecoder;

namespace {

constexpr std::size_t most_spare_buffers = 16;
constexpr std::size_t most_spare_bytes = 16u << 20;

struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> free;  // guarded by mutex
  std::size_t bytes = 0;                        // their capacities; guarded by mutex
};

SpareBuffers& spare_buffers() {
  static SpareBuffers spares;
  return spares;
}

// A buffer of `size` bytes whose contents are not defined: a spare one when
// one is large enough (only the bytes it never held are zeroed), else new.
std::vector<std::uint8_t> take_blob_buffer(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    SpareBuffers& spares = spare_buffers();
    std::lock_guard lock(spares.mutex);
    const auto fits = std::find_if(spares.free.begin(), spares.free.end(),
                                   [&](const std::vector<std::uint8_t>& b) { return b.capacity() >= size; });
    if (fits != spares.free.end()) {
      buffer = std::move(*fits);
      spares.free.erase(fits);
      spares.bytes -= buffer.capacity();
    }
  }
  buffer.resize(size);
  return buffer;
}

}  // namespace

void give_back_blob_buffer(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > most_spare_bytes) return;
  // Its size stays what it held, so a next blob of the same size zeroes nothing.
  buffer.resize(buffer.capacity());
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (spares.free.size() >= most_spare_buffers || spares.bytes + buffer.capacity() > most_spare_bytes) return;
  spares.bytes += buffer.capacity();
  spares.free.push_back(std::move(buffer));
}

asio::awaitable<std::expected<MemoryBlob, GetError>> remote_fetch_into_memory(platform::net::Connection connection,
                                                                              Hash hash, MemoryFetch fetch) {
  // The buffer is made the announced size: only a size the caller takes.
  auto opened = co_await open_blob_get(std::move(connection), hash, ChunkRanges::all(), fetch.accepts);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  util::stream::StreamReader& stream = *opened->stream;
  GetState& state = opened->state;
  const std::uint64_t size = opened->size;

  MemoryBlob blob;
  blob.bytes = take_blob_buffer(static_cast<std::size_t>(size));
  Decoder decoder(hash.as_bytes(), size, ChunkRanges::all());
  std::uint64_t reported = 0;
  while (const std::optional<Decoder::Due> due = decoder.next()) {
    if (const auto* parent = std::get_if<Decoder::ParentDue>(&*due)) {
      if (auto taken = co_await take_parent(stream, decoder, state, parent->node); !taken) {
        co_return std::unexpected(std::move(taken.error()));
      }
    } else {
      const auto& leaf = std::get<Decoder::LeafDue>(*due);
      // Read where it belongs; it counts only once verified, and nothing of a
      // blob that fails leaves this function.
      const auto into = std::span(blob.bytes).subspan(static_cast<std::size_t>(leaf.offset), leaf.len);
      if (auto read = co_await read_into(stream, into); !read) {
        co_return std::unexpected(read_failure(std::move(read.error()), de::LeafNotFound{leaf.chunk}));
      }
      if (auto checked = decoder.leaf(into); !checked) {
        co_return std::unexpected(GetError::from(decode_error_of(checked.error())));
      }
      state.counters.payload_bytes_read += leaf.len;
    }
    // One value for what came together, before the wait for more.
    const bool waits_next = stream.buffered() < platform::bao::group_size;
    if (fetch.on_progress && state.counters.payload_bytes_read > reported && (waits_next || !decoder.next())) {
      reported = state.counters.payload_bytes_read;
      if (!co_await fetch.on_progress(state.stats())) {
        co_return std::unexpected(GetError::LocalFailure{platform::error::IoError(
            platform::error::IoErrorKind::BrokenPipe, "the progress reader is gone")});
      }
    }
  }

  if (auto end = co_await check_stream_end(stream); !end) co_return std::unexpected(std::move(end.error()));
  blob.stats = state.stats();
  co_return blob;
}

}  // namespace quay_blobs::get

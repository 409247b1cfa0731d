#include "quay-blobs/get/memory.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;
namespace cn = error::connected_next_error;
namespace de = error::decode_error;
namespace bh = error::at_blob_header_next_error;
using Decoder = platform::bao::ResponseDecoder;

namespace {

GetError local_failure(IoErrorKind kind, std::string what) { return GetError::LocalFailure{IoError(kind, std::move(what))}; }

GetError read_failure(IoError error, DecodeError at_end) {
  if (error.kind() == IoErrorKind::UnexpectedEof) return GetError::from(std::move(at_end));
  return GetError::from(DecodeError(de::Read{std::move(error)}));
}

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

// Fills `into` from the stream, without a wait when it has all arrived.
asio::awaitable<std::expected<void, IoError>> read_into(util::stream::StreamReader& stream, std::span<std::uint8_t> into) {
  if (stream.read_held(into)) co_return std::expected<void, IoError>{};
  co_return co_await stream.read_bytes(into);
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
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::unexpected(GetError::LocalFailure{
        IoError(IoErrorKind::NotConnected, "failed to open stream pair: " + opened.error().message())});
  }
  GetState state;
  platform::net::SendStream tx = std::move(opened->first);
  platform::net::RecvStream rx = std::move(opened->second);
  util::stream::StreamReader stream(rx);

  std::vector<std::uint8_t> encoded = encode_get_request(single_blob_request(hash, ChunkRanges::all()));
  const std::size_t request_len = encoded.size();
  auto written = co_await util::stream::stream_send_bytes(tx, protocol::Bytes(std::move(encoded)));
  if (!written) co_return std::unexpected(GetError::from(error::ConnectedNextError(cn::Write{std::move(written.error())})));
  state.counters.other_bytes_written += request_len;
  (void)tx.finish();

  std::array<std::uint8_t, size_header_len> header{};
  if (auto read = co_await stream.read_bytes(header); !read) {
    if (read.error().kind() == IoErrorKind::UnexpectedEof) {
      co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::NotFound{})));
    }
    co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::Read{std::move(read.error())})));
  }
  state.counters.other_bytes_read += size_header_len;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < size_header_len; ++i) size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  // The buffer is made the announced size: only a size the caller takes.
  if (!fetch.accepts || !fetch.accepts(size)) {
    co_return std::unexpected(local_failure(IoErrorKind::InvalidData, "the announced size was refused"));
  }
  if (size == 0 && hash != Hash::empty()) co_return std::unexpected(GetError::from(DecodeError(de::LeafHashMismatch{0})));

  MemoryBlob blob;
  blob.bytes = take_blob_buffer(static_cast<std::size_t>(size));
  Decoder decoder(hash.as_bytes(), size, ChunkRanges::all());
  std::uint64_t reported = 0;
  while (const std::optional<Decoder::Due> due = decoder.next()) {
    if (const auto* parent = std::get_if<Decoder::ParentDue>(&*due)) {
      std::array<std::uint8_t, platform::bao::pair_size> pair{};
      if (auto read = co_await read_into(stream, pair); !read) {
        co_return std::unexpected(read_failure(std::move(read.error()), de::ParentNotFound{parent->node}));
      }
      if (auto item = decoder.parent(std::span<const std::uint8_t, 64>(pair)); !item) {
        co_return std::unexpected(GetError::from(decode_error_of(item.error())));
      }
      state.counters.other_bytes_read += platform::bao::pair_size;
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
        co_return std::unexpected(local_failure(IoErrorKind::BrokenPipe, "the progress reader is gone"));
      }
    }
  }

  auto extra = co_await stream.read_buf(1);
  if (!extra) {
    co_return std::unexpected(
        GetError::from(error::AtClosingNextError(error::at_closing_next_error::Read{std::move(extra.error())})));
  }
  if (!extra->empty()) LOG_ERROR(fsm_log_target, "Unexpected extra data at the end of the stream");
  blob.stats = state.stats();
  co_return blob;
}

}  // namespace quay_blobs::get

// Reading a stream of many small items. The transport's blocks are taken all
// at once, one hold of the connection's lock per batch instead of one per item,
// and items are cut from them here, outside of it. Reads fail as the functions
// of stream.hpp do. Like them, one task reads at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/io_error.hpp"
#include "platform/net/connection.hpp"
#include "quay-blobs/protocol/bytes.hpp"

namespace quay_blobs::util::stream {

class StreamReader {
 public:
  explicit StreamReader(platform::net::RecvStream& stream) : stream_(stream) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Fills `buf`, as `recv_stream_read_bytes`.
  asio::awaitable<std::expected<void, platform::error::IoError>> read_bytes(std::span<std::uint8_t> buf);
  // Exactly `n` bytes in a new buffer, as `recv_stream_read_buf_exact`.
  asio::awaitable<std::expected<protocol::Bytes, platform::error::IoError>> read_buf_exact(std::size_t n);
  // Up to `n` bytes, fewer when the stream ends first, as `recv_stream_read_buf`.
  asio::awaitable<std::expected<protocol::Bytes, platform::error::IoError>> read_buf(std::size_t n);
  // Bytes that a read can take without waiting.
  std::uint64_t buffered() const { return held_ + stream_.buffered(); }
  // Bytes already taken from the transport and not yet read.
  std::uint64_t held() const { return held_; }
  // Fills `buf` from the bytes already taken from the transport, without
  // waiting and without a coroutine; false, taking nothing, when fewer are
  // held.
  bool read_held(std::span<std::uint8_t> buf);
  // Exactly `n` of the bytes already taken from the transport, in a new
  // buffer; nothing, taking nothing, when fewer are held.
  std::optional<protocol::Bytes> take_held(std::size_t n);

 private:
  // Takes what has arrived (waiting for something); false at the end of the stream.
  asio::awaitable<std::expected<bool, platform::error::IoError>> fill();
  // Hands up to `n` held bytes to `use(data, len)`, run by run; how many.
  template <class Use>
  std::size_t take_runs(std::size_t n, Use use);
  // Copies up to `n` held bytes out; how many.
  std::size_t take(std::uint8_t* p, std::size_t n);
  // Appends up to `n` held bytes to `out` (new buffers are filled by
  // appending, never zeroed first); how many.
  std::size_t take_into(std::vector<std::uint8_t>& out, std::size_t n);
  // Up to `n` bytes, fewer when the stream ends first, in a new buffer.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, platform::error::IoError>> read_vector(std::size_t n);
  // Reads into `buf` until full or the end; how many.
  asio::awaitable<std::expected<std::size_t, platform::error::IoError>> read_some(std::span<std::uint8_t> buf);

  platform::net::RecvStream& stream_;
  std::deque<platform::net::Bytes> blocks_;
  std::size_t off_ = 0;  // read offset into blocks_.front()
  std::uint64_t held_ = 0;
  bool ended_ = false;
};

}  // namespace quay_blobs::util::stream

// Connections and streams as the application holds them.
//
// `Connection` is a cheap, copyable handle; the connection stays open while any handle of it
// or of one of its streams lives, and closes with code 0 when the last one goes. A stream's
// two directions are separate move-only handles, `SendStream` and `RecvStream`, so that two
// tasks can use them at once; each needs its direction to itself while an operation runs.
// Dropping a `SendStream` finishes it unless it was reset; dropping a `RecvStream` stops it
// with code 0 unless it was read to its end. All operations may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/bytes.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/key.hpp"
#include "platform/net/path.hpp"

namespace platform::net {

namespace detail {
class ConnHandle;
class StreamCore;
class ConnCore;
struct PathSub;
}  // namespace detail

class SendStream {
 public:
  SendStream(SendStream&& o) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  // The stream's QUIC identifier (its two directions share it).
  std::uint64_t id() const;
  // Writes every byte, waiting while flow control allows no more. Bytes accepted before a
  // failure are not taken back.
  asio::awaitable<std::expected<void, WriteError>> write_all(Bytes data);
  asio::awaitable<std::expected<void, WriteError>> write_all(std::span<const std::uint8_t> data);
  // Every byte of `parts`, in order, as one write: the parts are queued together,
  // without being copied.
  asio::awaitable<std::expected<void, WriteError>> write_chunks(std::vector<Bytes> parts);
  // Ends the direction after the bytes written.
  std::expected<void, ClosedStream> finish();
  // Abandons the direction: the peer's reads fail with `code`.
  std::expected<void, ClosedStream> reset(std::uint64_t code);
  // Waits until the peer stops this direction (gives its code) or the direction is over.
  asio::awaitable<std::expected<std::optional<std::uint64_t>, ConnectionError>> stopped();

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&& o) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  std::uint64_t id() const;
  // Up to `buf.size()` bytes (at least one); nullopt at the end of the stream.
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf);
  // Exactly `buf.size()` bytes; `FinishedEarly` when the stream ends first.
  asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buf);
  // Bytes that have arrived and are not read yet: a read of at most this
  // many completes without waiting.
  std::uint64_t buffered() const;
  // The next received bytes, at most `max`, without a copy where possible; nullopt at the end.
  asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max);
  // All that has arrived, at most `max` bytes, as `read_chunk` gives it, taken at once
  // (waiting while nothing has); an empty list at the end of the stream.
  asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> read_chunks(std::size_t max);
  // Everything to the end of the stream; `TooLong` when it holds more than `limit` bytes.
  asio::awaitable<std::expected<Bytes, ReadToEndError>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending, with `code`; unread bytes are dropped.
  std::expected<void, ClosedStream> stop(std::uint64_t code);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

// The changes of one connection's paths, in order; ends when the connection ends.
class PathEvents {
 public:
  // The next event; nullopt once the connection is gone and every event was taken.
  asio::awaitable<std::optional<PathEvent>> next();

 private:
  friend class Connection;
  PathEvents(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::PathSub> sub);
  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::PathSub> sub_;
};

class Connection {
 public:
  // A stable identifier, unique among the connections of this process.
  std::uint64_t stable_id() const;
  // The peer's node id, proven in the handshake.
  const NodeId& remote_node_id() const;
  const std::string& alpn() const;

  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi();
  // The next bidirectional stream the peer opened.
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi();
  // A one-way stream to the peer (peers of this endpoint refuse them: they are stopped).
  asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni();

  // Closes with an application code and a reason (at most 1000 bytes are sent). Streams fail
  // with "connection lost"; the peer learns the code and the reason.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, for whatever reason, and gives the reason.
  asio::awaitable<ConnectionError> closed() const;
  std::optional<ConnectionError> close_reason() const;

  std::vector<PathInfo> paths() const;
  PathEvents path_events() const;
  std::string debug() const;

  friend bool operator==(const Connection& a, const Connection& b) { return a.h_ == b.h_; }

 private:
  friend class Endpoint;
  friend class LoopbackNetwork;
  explicit Connection(std::shared_ptr<detail::ConnCore> core);
  std::shared_ptr<detail::ConnHandle> h_;
};

}  // namespace platform::net

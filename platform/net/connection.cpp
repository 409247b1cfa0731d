/*
 * Forwards the application's handles to the shared cores that do the work. A connection yields
 * stream handles, and the two directions of a stream share one core but are released separately.
 * The coroutines copy the shared pointer they need into their own frame, so the core outlives a
 * handle dropped while an operation waits. An asio awaitable starts only when awaited, so the
 * handle must still exist at that moment. A moved-from stream handle has no core and may only be
 * assigned to or destroyed.
 */
#include "platform/net/connection.hpp"

#include "platform/net/core.hpp"

namespace platform::net {

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

// The stream held so far is released first, so assigning over a live handle ends its direction as
// destroying it would. The self check keeps a handle from releasing itself.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    core_ = std::move(o.core_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// The direction ends before conn_ goes, because letting go of the last handle closes the
// connection. After a move core_ is null and nothing is released twice.
void SendStream::release() {
  if (core_) core_->release_send();
  core_.reset();
  conn_.reset();
}

std::uint64_t SendStream::id() const { return static_cast<std::uint64_t>(core_->id()); }

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(Bytes data) {
  auto core = core_;
  co_return co_await core->write_all(std::move(data));
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_chunks(std::vector<Bytes> parts) {
  auto core = core_;
  co_return co_await core->write_chunks(std::move(parts));
}

asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto core = core_;
  // The copy is made when the coroutine first runs, so the caller's bytes must stay valid until
  // then, but not through the wait for room.
  co_return co_await core->write_all(Bytes::copy_from(data));
}

std::expected<void, ClosedStream> SendStream::finish() { return core_->finish(); }
std::expected<void, ClosedStream> SendStream::reset(std::uint64_t code) { return core_->reset(code); }

asio::awaitable<std::expected<std::optional<std::uint64_t>, ConnectionError>> SendStream::stopped() {
  auto core = core_;
  co_return co_await core->stopped();
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    core_ = std::move(o.core_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (core_) core_->release_recv();
  core_.reset();
  conn_.reset();
}

std::uint64_t RecvStream::id() const { return static_cast<std::uint64_t>(core_->id()); }

// Arriving data can be written straight into buf while this waits, so buf must stay valid until
// the operation ends.
asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> buf) {
  auto core = core_;
  co_return co_await core->read(buf);
}

asio::awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  auto core = core_;
  co_return co_await core->read_exact(buf);
}

std::uint64_t RecvStream::buffered() const {
  // A hint that may be stale by the time it is used: read without the
  // connection's mutex, which the transport holds for long stretches.
  return core_->buffered();
}

asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(std::size_t max) {
  auto core = core_;
  co_return co_await core->read_chunk(max);
}

asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> RecvStream::read_chunks(std::size_t max) {
  auto core = core_;
  co_return co_await core->read_chunks(max);
}

asio::awaitable<std::expected<Bytes, ReadToEndError>> RecvStream::read_to_end(std::size_t limit) {
  auto core = core_;
  co_return co_await core->read_to_end(limit);
}

std::expected<void, ClosedStream> RecvStream::stop(std::uint64_t code) { return core_->stop(code); }

// ---- PathEvents ----

PathEvents::PathEvents(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::PathSub> sub)
    : conn_(std::move(conn)), sub_(std::move(sub)) {}

asio::awaitable<std::optional<PathEvent>> PathEvents::next() {
  auto conn = conn_;
  co_return co_await conn->next_path_event(sub_);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::ConnCore> core)
    : h_(std::make_shared<detail::ConnHandle>(std::move(core))) {}

std::uint64_t Connection::stable_id() const { return h_->core().stable_id(); }
const NodeId& Connection::remote_node_id() const { return h_->core().remote_node_id(); }
const std::string& Connection::alpn() const { return h_->core().alpn(); }

// Holds the handle, not just the core, so the connection stays open while this waits even if the
// caller drops its Connection. Both directions get a copy of the same stream pointer; moving it
// into the first could leave the second empty.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() {
  auto h = h_;
  auto s = co_await h->core().open_stream(true);
  if (!s) co_return std::unexpected(s.error());
  co_return std::pair(SendStream(h, *s), RecvStream(h, *s));
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() {
  auto h = h_;
  auto s = co_await h->core().accept_bi();
  if (!s) co_return std::unexpected(s.error());
  co_return std::pair(SendStream(h, *s), RecvStream(h, *s));
}

asio::awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto h = h_;
  auto s = co_await h->core().open_stream(false);
  if (!s) co_return std::unexpected(s.error());
  co_return SendStream(h, *s);
}

void Connection::close(std::uint64_t code, std::string_view reason) { h_->core().close(code, reason); }

// Takes the core without the handle, so a task that waits for the end does not itself keep the
// connection open.
asio::awaitable<ConnectionError> Connection::closed() const {
  auto core = h_->core_ptr();
  co_return co_await core->closed();
}

std::optional<ConnectionError> Connection::close_reason() const { return h_->core().close_reason(); }
std::vector<PathInfo> Connection::paths() const { return h_->core().paths(); }

// The result holds the core only: like closed(), listening for path changes does not keep the
// connection open.
PathEvents Connection::path_events() const {
  auto core = h_->core_ptr();
  auto sub = core->subscribe_paths();
  return PathEvents(core, std::move(sub));
}

std::string Connection::debug() const {
  const auto& c = h_->core();
  return platform::error::DebugBuilder("Connection")
      .field("id", std::to_string(c.stable_id()))
      .field("remote", c.remote_node_id().debug())
      .field("alpn", platform::error::debug_str(c.alpn()))
      .finish();
}

}  // namespace platform::net

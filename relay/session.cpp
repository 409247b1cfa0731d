/*
 * Carries one client from the TLS handshake to teardown in three coroutines: run() reads and
 * handles frames, writer() drains the outgoing queue, and watchdog() enforces the deadlines. A
 * packet goes from the sender's read_frame() through forward() into the destination session's
 * queue, and out through that session's writer(). All share one thread, so code between two
 * co_awaits needs no lock, but closing_ must be checked again after a wait. close() only marks the
 * session and wakes its coroutines; finish(), called at the end of run(), gives back its table
 * entries and counts.
 */
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/relay/auth.hpp"
#include "relay/state.hpp"

namespace relay {

namespace {

constexpr std::string_view session_log_target = "relay::session";
// Bytes given to TLS at a time.
constexpr std::size_t write_slice = 256 * 1024;
// Bytes taken from TLS at a time: a little for a quiet client (a relay holds many), more
// while each read comes back full.
constexpr std::size_t min_read_chunk = 8 * 1024;
constexpr std::size_t max_read_chunk = 64 * 1024;

using namespace platform::relay;

}  // namespace

// last_read_ is copied from started_, so started_ must stay declared first.
Session::Session(RelayServer::State& server, std::unique_ptr<TlsStream> tls, asio::ip::tcp::endpoint peer)
    : server_(server),
      tls_(std::move(tls)),
      peer_(peer),
      address_(plain_address(peer.address()).to_string()),
      wake_(server.io),
      guard_(server.io),
      read_chunk_(min_read_chunk),
      bucket_(server.options.limits.bytes_per_second, server.options.limits.burst_bytes, Clock::now()),
      started_(Clock::now()),
      last_read_(started_) {}

asio::awaitable<std::expected<FrameView, std::string>> Session::read_frame() {
  for (;;) {
    auto next = reader_.next_frame();
    if (!next) {
      server_.counters.protocol_errors.fetch_add(1, std::memory_order_relaxed);
      server_.limits.hit("frame size", address_);
      co_return std::unexpected(frame_error_text(next.error()));
    }
    if (*next) co_return **next;
    auto n = co_await tls_->read_some(reader_.prepare(read_chunk_));
    reader_.commit(n ? *n : 0);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(std::string("connection closed"));
    // Doubles on each full read, 8 to 16, 32 and 64 KiB, and never shrinks.
    if (*n == read_chunk_) read_chunk_ = std::min(read_chunk_ * 2, max_read_chunk);
    // Puts the idle deadline off without touching the watchdog's timer; the watchdog works the
    // deadline out again when it wakes.
    last_read_ = Clock::now();
  }
}

asio::awaitable<std::expected<Message, std::string>> Session::read_message() {
  auto f = co_await read_frame();
  if (!f) co_return std::unexpected(f.error());
  auto m = decode(f->type, f->payload);
  if (!m) {
    server_.counters.protocol_errors.fetch_add(1, std::memory_order_relaxed);
    server_.limits.hit(m.error() == FrameError::too_large ? "frame size" : "malformed frame", address_);
    co_return std::unexpected(frame_error_text(m.error()));
  }
  co_return std::move(*m);
}

// Sends a fresh nonce and checks the answer against it and this connection's TLS exporter value,
// which exists only after the handshake. key_ is set only on success, and setting it moves the
// watchdog from the handshake deadline to the idle one.
asio::awaitable<bool> Session::authenticate() {
  auto shaken = co_await tls_->handshake();
  if (!shaken) {
    LOG_DEBUG(session_log_target, "TLS handshake failed", {{"address", address_}, {"error", shaken.error()}});
    co_return false;
  }
  Challenge challenge;
  challenge.nonce = platform::crypto::random_array<wire::challenge_len>();
  auto wrote = co_await tls_->write(encode(challenge));
  if (!wrote) co_return false;
  auto answer = co_await read_message();
  if (!answer) co_return false;
  auto exporter = tls_->exporter();
  const auto* auth = std::get_if<Auth>(&*answer);
  if (!exporter || !auth || !verify_auth(*auth, challenge.nonce, *exporter)) {
    server_.counters.refused_auth.fetch_add(1, std::memory_order_relaxed);
    LOG_WARN(session_log_target, "client did not prove its key", {{"address", address_}});
    const auto refused = encode(Refused{wire::RefusedReason::bad_auth});
    co_await tls_->write(refused);
    co_return false;
  }
  key_ = auth->key;
  co_return true;
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  asio::co_spawn(server_.io, [self]() { return self->watchdog(); }, asio::detached);
  const bool authed = co_await authenticate();
  // closing_ is checked as well: a timeout or a stop may have come while authenticate() waited.
  if (!authed || closing_) {
    close("handshake failed");
    finish();
    co_return;
  }
  // A key connects once: its newer connection (a client that came back) wins.
  if (auto it = server_.by_key.find(*key_); it != server_.by_key.end()) {
    LOG_INFO(session_log_target, "client replaced by its newer connection", {{"address", it->second->address_}});
    it->second->close("replaced by a newer connection");
    // With no key the old session's finish() leaves by_key and the client count alone, so the
    // count comes down here.
    it->second->key_.reset();
    server_.counters.clients.fetch_sub(1, std::memory_order_relaxed);
  }
  server_.by_key[*key_] = self;
  // Frees a handshake place for this address; welcomed_ tells finish() which count to take down.
  if (auto it = server_.per_address.find(plain_address(peer_.address())); it != server_.per_address.end()) {
    --it->second.pending;
    ++it->second.welcomed;
    welcomed_ = true;
  }
  server_.counters.clients.fetch_add(1, std::memory_order_relaxed);
  LOG_INFO(session_log_target, "client connected",
           {{"address", address_}, {"clients", server_.counters.clients.load()}});

  // No co_await stands between entering by_key and this line, so no other session can queue a
  // packet ahead of the welcome.
  enqueue(encode(Welcome{plain_address(peer_.address()), peer_.port()}));
  writer_done_ = false;
  asio::co_spawn(server_.io, [self]() { return self->writer(); }, asio::detached);

  while (!closing_) {
    // Packets, the most of what comes, go on from the read buffer without a copy of their own.
    auto f = co_await read_frame();
    if (closing_) break;  // closed (or replaced) while it read: the frame goes nowhere
    if (f && f->type == static_cast<std::uint8_t>(wire::FrameType::send) && f->payload.size() >= wire::key_len) {
      forward(f->payload);
      continue;
    }
    if (!f) {
      // Matches the text read_frame() gives for an empty read; the two must change together.
      close(f.error() == "connection closed" ? "closed by the client" : "read failed");
      break;
    }
    auto m = decode(f->type, f->payload);
    if (!m) {
      server_.counters.protocol_errors.fetch_add(1, std::memory_order_relaxed);
      server_.limits.hit("malformed frame", address_);
      close("read failed");
      break;
    }
    if (auto* ping = std::get_if<Ping>(&*m)) {
      enqueue(encode(Pong{ping->nonce}));
    } else if (std::holds_alternative<Pong>(*m) || std::holds_alternative<Unknown>(*m)) {
      // Nothing to do: a pong only shows the client is there.
    } else {
      server_.counters.protocol_errors.fetch_add(1, std::memory_order_relaxed);
      server_.limits.hit("unexpected frame", address_);
      const auto refused = encode(Refused{wire::RefusedReason::protocol});
      co_await tls_->write(refused);
      close("protocol error");
    }
  }
  finish();
}

// The bucket is asked for the whole payload, key included, before the lookup, so packets to absent
// clients count too. The receiver gets the sender's proven key in place of the destination key.
void Session::forward(std::span<const std::uint8_t> payload) {
  if (!bucket_.take(payload.size(), Clock::now())) {
    server_.counters.dropped_rate.fetch_add(1, std::memory_order_relaxed);
    server_.limits.hit("bytes per second", address_);
    return;
  }
  PublicKey to;
  std::memcpy(to.data(), payload.data(), to.size());
  auto it = server_.by_key.find(to);
  if (it == server_.by_key.end()) {
    server_.counters.dropped_absent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (it->second->enqueue_packet(*key_, payload.subspan(wire::key_len))) {
    server_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Session::has_room(std::size_t bytes) {
  if (closing_) return false;
  // queue_ does not include the batch being written, so one client can hold about twice
  // queue_bytes. With the default 262144, 262000 queued bytes leave room for 144 more.
  if (queue_.size() + bytes > server_.options.limits.queue_bytes) {
    server_.counters.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
    if (!warned_queue_) {
      warned_queue_ = true;
      server_.limits.hit("client queue", address_);
    }
    return false;
  }
  warned_queue_ = false;
  return true;
}

void Session::queued(std::size_t bytes) {
  server_.counters.queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
  // Ends the writer's wait. A writer in mid-write needs no wake, as it looks at queue_ again
  // before it waits.
  wake_.cancel();
}

bool Session::enqueue(std::span<const std::uint8_t> frame) {
  if (!has_room(frame.size())) return false;
  queue_.insert(queue_.end(), frame.begin(), frame.end());
  queued(frame.size());
  return true;
}

bool Session::enqueue_packet(const PublicKey& from, std::span<const std::uint8_t> data) {
  // Must equal what append_packet_frame() adds, or queued_bytes drifts: it rises by this and falls
  // by the batch size.
  const std::size_t bytes = wire::frame_header_len + wire::key_len + data.size();
  if (!has_room(bytes)) return false;
  append_packet_frame(wire::FrameType::deliver, from, data, queue_);
  queued(bytes);
  return true;
}

asio::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!closing_) {
    if (queue_.empty()) {
      // Never expires; only a cancel from queued() or close() ends the wait, and the loop then
      // checks closing_ again.
      wake_.expires_at(Clock::time_point::max());
      asio::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // All that waits goes in one turn; the queue keeps the emptied buffer for what comes next.
    batch.swap(queue_);
    write_since_ = Clock::now();
    guard_.cancel();  // the watchdog now watches this write too
    std::expected<void, std::string> wrote;
    // A 600 KiB batch goes as 256, 256 and 88 KiB. write_since_ is not renewed between slices, so
    // write_timeout covers the whole batch.
    for (std::size_t at = 0; wrote && at < batch.size(); at += write_slice) {
      wrote = co_await tls_->write(std::span(batch).subspan(at, std::min(write_slice, batch.size() - at)));
    }
    // Given back even after a failed write, so finish() has only queue_ left to account for.
    server_.counters.queued_bytes.fetch_sub(batch.size(), std::memory_order_relaxed);
    batch.clear();
    write_since_.reset();
    if (!wrote) {
      close("write failed");
      break;
    }
  }
  writer_done_ = true;
}

// One timer serves the handshake, idle and write deadlines. With an idle_timeout of 60 s and a
// read at 50 s, it wakes at 60 s, finds the deadline at 110 s and sleeps again.
asio::awaitable<void> Session::watchdog() {
  auto self = shared_from_this();
  const auto& limits = server_.options.limits;
  while (!closing_) {
    auto deadline = key_ ? last_read_ + limits.idle_timeout : started_ + limits.handshake_timeout;
    if (write_since_) deadline = std::min(deadline, *write_since_ + limits.write_timeout);
    if (Clock::now() >= deadline) {
      server_.counters.timed_out.fetch_add(1, std::memory_order_relaxed);
      const char* what = !key_ ? "handshake time" : write_since_ && Clock::now() >= *write_since_ + limits.write_timeout
                                                        ? "write time"
                                                        : "idle time";
      server_.limits.hit(what, address_);
      close(what);
      break;
    }
    guard_.expires_at(deadline);
    asio::error_code ec;
    co_await guard_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The first reason wins. Cancelling the timers lets writer() and watchdog() notice closing_ and
// leave; the tables wait for finish(). The reason is kept as a pointer, so pass string literals.
void Session::close(const char* reason) {
  if (closing_) return;
  closing_ = true;
  reason_ = reason;
  tls_->close();
  wake_.cancel();
  guard_.cancel();
}

void Session::finish() {
  // The reader's end: leave the tables, give back the queue.
  if (key_) {
    // The entry may belong to another session with the same key, when this one was closed before
    // it could register.
    if (auto it = server_.by_key.find(*key_); it != server_.by_key.end() && it->second.get() == this) {
      server_.by_key.erase(it);
      server_.counters.clients.fetch_sub(1, std::memory_order_relaxed);
    }
    LOG_INFO(session_log_target, "client disconnected",
             {{"address", address_}, {"reason", reason_}, {"clients", server_.counters.clients.load()}});
  }
  server_.counters.queued_bytes.fetch_sub(queue_.size(), std::memory_order_relaxed);
  // Swapping frees the memory at once, which clear() would not, while other coroutines may still
  // hold the session.
  std::vector<std::uint8_t>().swap(queue_);
  if (auto it = server_.per_address.find(plain_address(peer_.address())); it != server_.per_address.end()) {
    --(welcomed_ ? it->second.welcomed : it->second.pending);
    if (it->second.pending + it->second.welcomed == 0) server_.per_address.erase(it);
  }
  server_.counters.connections.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace relay

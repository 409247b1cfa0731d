/*
 * Listens for TCP connections, counts them against the total and per-address limits, and gives
 * each one that passes a TLS stream and a Session coroutine of its own. The tables belong to one
 * server thread, which start() launches only after queuing the accept loop, as io.run() returns at
 * once without work. stop() therefore posts the closing to that thread and joins it. The
 * per-address counts raised here are moved and given back by the Session.
 */
#include "relay/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "relay/state.hpp"

namespace relay {

namespace {

constexpr std::string_view log_target = "relay::server";
constexpr auto limit_log_every = std::chrono::seconds(10);

}  // namespace

// A v4 client on a dual-stack v6 listener shows up as ::ffff:a.b.c.d; folding it to a.b.c.d makes
// both forms share one per_address entry.
asio::ip::address plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

void LimitLog::hit(const char* limit, const std::string& address) {
  auto& k = kinds_[limit];
  const auto now = Clock::now();
  ++k.unseen;
  // The first hit of a kind logs at once. Hits at 0 s, 3 s and 12 s give a line with times 1,
  // nothing, then a line with times 2.
  if (k.last != Clock::time_point{} && now - k.last < limit_log_every) return;
  LOG_WARN(log_target, "limit hit", {{"limit", limit}, {"address", address}, {"times", k.unseen}});
  k.last = now;
  k.unseen = 0;
}

asio::awaitable<void> RelayServer::State::accept_loop() {
  auto self = shared_from_this();
  const auto& limits = options.limits;
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket socket(io);
    co_await acceptor.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec: stop() closes the acceptor, which fails the pending accept, and that must
    // end the loop, not pause it.
    if (stopped) break;
    if (ec) {
      // Out of descriptors or a connection that died before it was taken: pause a little.
      LOG_WARN(log_target, "accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto addr = plain_address(peer.address());
    const std::size_t open_now = counters.connections.load();
    auto& from_here = per_address[addr];
    // The first limit met names the log line. With the defaults, 16 pending and 100 welcomed pass
    // the 512 check (116) and are refused as handshakes per address.
    const char* over = open_now >= limits.max_clients                                       ? "clients"
                       : from_here.pending + from_here.welcomed >= limits.max_clients_per_address ? "clients per address"
                       : from_here.pending >= limits.max_pending_per_address                     ? "handshakes per address"
                                                                                                 : nullptr;
    const bool none_here = from_here.pending + from_here.welcomed == 0;
    if (over != nullptr) {
      // The lookup above made an entry if the address was new; without this, each refused address
      // would leave an empty one behind.
      if (none_here) per_address.erase(addr);
      counters.refused_busy.fetch_add(1, std::memory_order_relaxed);
      this->limits.hit(over, addr.to_string());
      socket.close(ec);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto tls = platform::relay::TlsStream::server(std::move(socket), options.credentials);
    if (!tls) {
      LOG_WARN(log_target, "could not set up TLS", {{"error", tls.error()}});
      if (none_here) per_address.erase(addr);
      continue;
    }
    // Counted only once TLS is set up. From here the session looks after the count: run() moves it
    // to welcomed, finish() takes it off.
    ++from_here.pending;
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    counters.connections.fetch_add(1, std::memory_order_relaxed);
    auto session = std::make_shared<Session>(*this, std::move(*tls), peer);
    // Sweeping only at this size keeps the cost per accept low: with 100 connections, expired
    // entries go once the list reaches 264.
    if (open.size() >= 2 * counters.connections.load() + 64) {
      std::erase_if(open, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    }
    open.push_back(session);
    asio::co_spawn(io, [session]() { return session->run(); }, asio::detached);
  }
}

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::start(RelayServerOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  asio::error_code ec;
  const auto& at = state->options.listen;
  state->acceptor.open(at.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected("listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
                           ec.message());
  }
  asio::co_spawn(state->io, [state]() { return state->accept_loop(); }, asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  LOG_INFO(log_target, "relay listening",
           {{"address", state->acceptor.local_endpoint().address().to_string()},
            {"port", state->acceptor.local_endpoint().port()}});
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(state)));
}

RelayServer::~RelayServer() { stop(); }

asio::ip::tcp::endpoint RelayServer::local_endpoint() const {
  asio::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

void RelayServer::stop() {
  // Only the first call goes on; the flag is set before the acceptor closes so that accept_loop()
  // sees it.
  if (!state_ || state_->stopped.exchange(true)) return;
  asio::post(state_->io, [s = state_] {
    asio::error_code ec;
    s->acceptor.close(ec);
    for (auto& w : s->open) {
      if (auto session = w.lock()) session->close("relay stopping");
    }
  });
  if (state_->thread.joinable()) state_->thread.join();
  LOG_INFO(log_target, "relay stopped");
}

// Counters are read one by one, not as a single snapshot.
RelayServerStats RelayServer::stats() const {
  const auto& c = state_->counters;
  RelayServerStats s;
  s.accepted = c.accepted.load();
  s.connections = c.connections.load();
  s.clients = c.clients.load();
  s.queued_bytes = c.queued_bytes.load();
  s.forwarded = c.forwarded.load();
  s.dropped_absent = c.dropped_absent.load();
  s.dropped_queue_full = c.dropped_queue_full.load();
  s.dropped_rate = c.dropped_rate.load();
  s.refused_busy = c.refused_busy.load();
  s.refused_auth = c.refused_auth.load();
  s.protocol_errors = c.protocol_errors.load();
  s.timed_out = c.timed_out.load();
  return s;
}

}  // namespace relay

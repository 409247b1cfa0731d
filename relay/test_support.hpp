// Helpers for the relay's tests: a relay on loopback, clients of it, raw
// connections that break the protocol on purpose, and waiting on state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/crypto/ed25519.hpp"
#include "platform/log/log.hpp"
#include "platform/relay/client.hpp"
#include "platform/relay/tls.hpp"
#include "platform/relay/url.hpp"
#include "relay/server.hpp"

namespace relay::testing {

using namespace std::chrono_literals;

// Waits until `ready` holds, checking often; false after a minute.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 60s) {
  // The deadline is looked at only after `ready` has returned false, so `ready` runs at least
  // once, even with a zero limit. It runs on the calling thread.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An io_context run by two threads for the clients' side of a test.
class ClientThreads {
 public:
  // The guard keeps `io_.run()` from returning while nothing is queued yet, so both threads stay
  // up until the destructor.
  ClientThreads() : work_(asio::make_work_guard(io_)) {
    // LUMBREL_LOG=debug shows both ends' lines.
    static const bool logging = platform::log::install_default().has_value();
    (void)logging;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientThreads() {
    work_.reset();
    // `stop` makes `run` return even with handlers still pending; dropping the guard alone would
    // wait for them to finish. The joins must come before `io_` is destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Runs `body` to its end and gives its value.
  template <class T>
  T run(asio::awaitable<T> body) {
    // An exception that leaves `body` is kept in the future and thrown again by `get` on the
    // calling thread.
    auto fut = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (fut.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline RelayLimits test_limits() {
  RelayLimits l;
  l.max_pending_per_address = 16;
  l.queue_bytes = 64 * 1024;
  l.write_timeout = 2s;
  l.handshake_timeout = 2s;
  l.idle_timeout = 3s;
  return l;
}

struct Relay {
  explicit Relay(RelayLimits limits = test_limits(), std::uint16_t port = 0)
      : credentials(*platform::relay::ServerCredentials::ephemeral()) {
    start(limits, port);
  }
  // The new server starts before the assignment below destroys the old one, so both exist at once
  // unless the caller resets `server` first. `credentials` is kept across calls, and with it the
  // pin in `url`.
  void start(RelayLimits limits, std::uint16_t port) {
    auto s = RelayServer::start({asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), credentials,
                                 limits});
    if (!s) {
      ADD_FAILURE() << s.error();
      std::abort();
    }
    server = std::move(*s);
  }
  std::string url() const {
    // Asks the server for its port, since port 0 lets the system pick one.
    platform::relay::RelayUrl u{"127.0.0.1", server->local_endpoint().port(), credentials.pin()};
    return platform::relay::format_relay_url(u);
  }

  platform::relay::ServerCredentials credentials;
  std::unique_ptr<RelayServer> server;
};

inline platform::relay::RelayClient client_of(ClientThreads& threads, const Relay& relay,
                                              const platform::crypto::Ed25519SigningKey& key) {
  platform::relay::RelayClientOptions o;
  o.url = relay.url();
  o.backoff_min = 20ms;
  o.backoff_max = 500ms;
  // Well under the 3 s `idle_timeout` of `test_limits`, so several keepalives fit into one idle
  // period.
  o.keepalive = 500ms;
  auto c = platform::relay::RelayClient::start(threads.executor(), key, o);
  if (!c) {
    ADD_FAILURE() << c.error();
    std::abort();
  }
  return std::move(*c);
}

// A relay and two clients of it, a and b, from 127.0.0.1.
struct TwoClients {
  bool connected() const { return a.stats().connected && b.stats().connected; }

  // Member order matters: the clients' initializers use `relay`, `threads` and the keys, and
  // destruction in reverse ends the clients before the threads and the relay.
  Relay relay;
  ClientThreads threads;
  platform::crypto::Ed25519SigningKey ka = platform::crypto::Ed25519SigningKey::generate();
  platform::crypto::Ed25519SigningKey kb = platform::crypto::Ed25519SigningKey::generate();
  platform::relay::RelayClient a = client_of(threads, relay, ka);
  platform::relay::RelayClient b = client_of(threads, relay, kb);
};

// Repeatable bytes that step by 7 and wrap at 256: seed 250 gives 250, 1, 8. The pattern repeats
// after 256 bytes.
inline std::vector<std::uint8_t> packet_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

}  // namespace relay::testing

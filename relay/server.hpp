// The relay server: accepts clients over TCP with TLS, has each prove the
// Ed25519 key it claims, and forwards each packet only to the connected holder
// of its destination key (dropped when there is none).
//
// Everything is bounded: frame size (wire.hpp), bytes queued for each client
// (a slow reader loses packets, never the relay's memory), clients in all and
// per address (and handshakes in progress per address), bytes per second forwarded from each client, and time to
// finish the handshake, between frames, and for a write to make progress.
// Logs say who comes and goes (by address) and which limit was hit; never a
// key or a packet.
//
// Threading: the server runs on one thread of its own; `stats`, `stop` and
// the destructor may be called from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "platform/relay/tls.hpp"

namespace relay {

struct RelayLimits {
  std::size_t max_clients = 10'000;
  // Connections from one address, welcomed or not. Many devices and programs can share one
  // address (a home, an office or a carrier behind one NAT; each served coffer is a client
  // of its own), so this is wide; what one address can take is still bounded by it.
  std::size_t max_clients_per_address = 512;
  // Connections from one address that have not proved a key yet: the cheap ones to open
  // and the costly ones to answer (TLS, a signature check), so this is narrow.
  std::size_t max_pending_per_address = 16;
  std::size_t queue_bytes = 256 * 1024;  // waiting to be written to one client
  std::uint64_t bytes_per_second = 16 * 1024 * 1024;  // forwarded from one client
  std::uint64_t burst_bytes = 1024 * 1024;
  std::chrono::milliseconds handshake_timeout = platform::relay::wire::default_handshake_timeout;
  std::chrono::milliseconds idle_timeout = platform::relay::wire::default_idle_timeout;
  std::chrono::milliseconds write_timeout{30'000};  // a write that makes no progress
};

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen;
  platform::relay::ServerCredentials credentials;
  RelayLimits limits;
};

struct RelayServerStats {
  std::uint64_t accepted = 0;     // connections taken in (not refused at once)
  std::uint64_t connections = 0;  // open, welcomed or not
  std::uint64_t clients = 0;      // welcomed
  std::uint64_t queued_bytes = 0;  // waiting for all clients together
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_absent = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t dropped_rate = 0;
  std::uint64_t refused_busy = 0;  // over the client limits at accept
  std::uint64_t refused_auth = 0;
  std::uint64_t protocol_errors = 0;
  std::uint64_t timed_out = 0;
};

class RelayServer {
 public:
  // Binds and starts serving.
  static std::expected<std::unique_ptr<RelayServer>, std::string> start(RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  RelayServerStats stats() const;
  // Closes every connection and ends the server thread; idempotent.
  void stop();

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace relay

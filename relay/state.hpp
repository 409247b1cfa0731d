// The relay server's state and its per-connection sessions (internal).
//
// Everything here runs on the server's one thread; only the counters are read
// from others.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/relay/frame.hpp"
#include "platform/relay/tls.hpp"
#include "relay/server.hpp"
#include "relay/token_bucket.hpp"

namespace relay {

using platform::relay::PublicKey;
using Clock = std::chrono::steady_clock;

struct KeyHash {
  std::size_t operator()(const PublicKey& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct Counters {
  std::atomic<std::uint64_t> accepted{0}, connections{0}, clients{0}, queued_bytes{0}, forwarded{0}, dropped_absent{0},
      dropped_queue_full{0}, dropped_rate{0}, refused_busy{0}, refused_auth{0}, protocol_errors{0}, timed_out{0};
};

// WARN lines for limits, at most one per kind every few seconds, with how many
// were hit since the last line.
class LimitLog {
 public:
  void hit(const char* limit, const std::string& address);

 private:
  struct Kind {
    Clock::time_point last{};
    std::uint64_t unseen = 0;
  };
  std::map<std::string, Kind> kinds_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RelayServer::State& server, std::unique_ptr<platform::relay::TlsStream> tls,
          asio::ip::tcp::endpoint peer);

  asio::awaitable<void> run();
  // Queues a frame for this client; false (and counted) when its queue is full.
  bool enqueue(std::span<const std::uint8_t> frame);
  // Queues a packet from `from` for this client as a deliver frame; as `enqueue`.
  bool enqueue_packet(const PublicKey& from, std::span<const std::uint8_t> data);
  // Ends the session; the reason goes in the log line.
  void close(const char* reason);

  const asio::ip::tcp::endpoint& peer() const { return peer_; }

 private:
  // The next whole frame, valid until the next read.
  asio::awaitable<std::expected<platform::relay::FrameView, std::string>> read_frame();
  asio::awaitable<std::expected<platform::relay::Message, std::string>> read_message();
  asio::awaitable<bool> authenticate();
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog();
  // A send frame's payload: the destination key, then the packet.
  void forward(std::span<const std::uint8_t> payload);
  bool has_room(std::size_t bytes);
  void queued(std::size_t bytes);
  void finish();

  RelayServer::State& server_;
  std::unique_ptr<platform::relay::TlsStream> tls_;
  asio::ip::tcp::endpoint peer_;
  std::string address_;  // for logs
  std::optional<PublicKey> key_;
  platform::relay::FrameReader reader_;

  std::vector<std::uint8_t> queue_;  // frames waiting for the writer, back to back
  asio::steady_timer wake_;   // the writer waits on it for frames
  asio::steady_timer guard_;  // the watchdog's
  std::size_t read_chunk_;    // grows while reads come back full
  TokenBucket bucket_;
  Clock::time_point started_;
  Clock::time_point last_read_;
  std::optional<Clock::time_point> write_since_;
  bool closing_ = false;
  bool welcomed_ = false;  // counted among its address's welcomed connections
  bool writer_done_ = true;
  bool warned_queue_ = false;
  const char* reason_ = "closed";
};

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  explicit State(RelayServerOptions o) : options(std::move(o)), acceptor(io) {}

  RelayServerOptions options;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<bool> stopped{false};
  Counters counters;
  LimitLog limits;

  // On the server thread.
  std::unordered_map<PublicKey, std::shared_ptr<Session>, KeyHash> by_key;
  // Connections open from each address: those still in their handshake and those welcomed.
  struct FromAddress {
    std::size_t pending = 0;
    std::size_t welcomed = 0;
  };
  std::map<asio::ip::address, FromAddress> per_address;
  std::vector<std::weak_ptr<Session>> open;  // for stop; pruned as it grows
  std::uint64_t next_id = 1;

  asio::awaitable<void> accept_loop();
};

// The address a connection counts against: v4-mapped v6 addresses as v4.
asio::ip::address plain_address(const asio::ip::address& a);

}  // namespace relay

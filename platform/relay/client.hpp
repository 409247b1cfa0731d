// A client of one relay: keeps a TLS connection to it, proves its key, sends
// packets to other keys through it and receives theirs.
//
// Packets are datagrams: one that finds no room (the relay is not connected,
// the send queue or the receive queue is full) is dropped and counted, never
// buffered without bound. Queued packets wait as frames in one buffer that the
// connection writes whole, so a burst costs a copy and no allocation a packet. The client
// connects again with growing pauses when the connection fails or ends, short ones for a
// while after a welcomed connection ended (see `quick_for`).
//
// Threading: `send`, `stats`, `observed_address` and `stop` may be called from
// any thread; `recv` has one consumer at a time. Connection work runs on a
// strand of the executor given to `start`. Dropping the client stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/crypto/ed25519.hpp"
#include "platform/relay/frame.hpp"

namespace platform::relay {

struct RelayClientOptions {
  std::string url;  // see url.hpp
  std::chrono::milliseconds backoff_min{500};
  std::chrono::milliseconds backoff_max{30'000};
  // Bytes of frames waiting for the relay: room for a congestion window's burst at a few
  // hundred MB/s, so that QUIC meets loss only when the relay or its link is full.
  std::size_t send_queue_bytes = 4 * 1024 * 1024;
  std::size_t recv_queue = 4096;  // packets waiting to be received
  std::chrono::milliseconds keepalive = wire::keepalive_interval;
  // Nothing from the relay for this long ends the connection.
  std::chrono::milliseconds idle_timeout = wire::default_idle_timeout;
  std::chrono::milliseconds connect_timeout = wire::default_handshake_timeout;
  // A relay that was connected a moment ago is most likely away for a moment (a network
  // that dropped): for `quick_for` after such a connection ended, pauses are at most
  // `quick_pause` and a TCP connection not made in `quick_connect` is tried anew, so the
  // client is back soon after the relay is.
  std::chrono::milliseconds quick_pause{1'000};
  std::chrono::milliseconds quick_connect{2'000};
  std::chrono::milliseconds quick_for{180'000};
  // The local address to connect from; unset lets the system choose.
  std::optional<asio::ip::address> bind_address;
  // Called on the client's strand each time a connection is welcomed (true) and each time a
  // welcomed one ends (false). Must not call back into the client's `stop`.
  std::function<void(bool connected)> on_state;
};

struct ReceivedPacket {
  PublicKey from{};
  std::vector<std::uint8_t> data;
};

// The packets of one read off the relay, in one buffer (the read's own when they fill most of
// it): a busy connection hands them on a batch at a time, not with an allocation and a queue
// entry each.
struct ReceivedBatch {
  struct Item {
    PublicKey from{};
    std::uint32_t at = 0;
    std::uint32_t len = 0;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Item> items;

  std::span<const std::uint8_t> data(const Item& i) const { return std::span(bytes).subspan(i.at, i.len); }
};

struct RelayClientStats {
  std::uint64_t welcomed = 0;        // connections the relay accepted
  std::uint64_t sent = 0;            // packets handed to the connection
  std::uint64_t received = 0;        // packets queued for `recv`
  std::uint64_t dropped_send = 0;    // not connected, queue full or too large
  std::uint64_t dropped_recv = 0;    // receive queue full
  bool connected = false;
};

class RelayClient {
 public:
  // Starts connecting to `options.url` as `key`. Fails only when the URL does
  // not parse or the TLS trust cannot be set up.
  static std::expected<RelayClient, std::string> start(asio::any_io_executor executor,
                                                       platform::crypto::Ed25519SigningKey key,
                                                       RelayClientOptions options);
  RelayClient(RelayClient&&) noexcept = default;
  RelayClient& operator=(RelayClient&&) noexcept = default;
  ~RelayClient();

  // Queues one packet for `to`; false when it was dropped.
  bool send(const PublicKey& to, std::span<const std::uint8_t> packet);
  // Queues `data` as packets of `seg` bytes each (the last may be shorter) for `to`, under
  // one lock; returns how many were dropped.
  std::size_t send_segments(const PublicKey& to, std::span<const std::uint8_t> data, std::size_t seg);
  // The next packet delivered to this key; nullopt once stopped.
  asio::awaitable<std::optional<ReceivedPacket>> recv();
  // The next packet already delivered, without waiting; nullopt when none is.
  std::optional<ReceivedPacket> try_recv();
  // The packets delivered next, as they came off one read; nullopt once stopped. Not to be
  // mixed with `recv` by one consumer: a batch is taken whole.
  asio::awaitable<std::optional<ReceivedBatch>> recv_batch();
  // As `recv_batch`, without waiting; nullopt when none is there.
  std::optional<ReceivedBatch> try_recv_batch();
  // Hands a batch that was read back, so that the reads to come can use its memory again.
  void give_back(ReceivedBatch&& batch);

  // The address the relay sees this client from, once welcomed (kept across
  // reconnections until the next welcome).
  std::optional<asio::ip::tcp::endpoint> observed_address() const;
  RelayClientStats stats() const;

  // Closes the connection and ends the client; idempotent.
  void stop();

  struct Core;

 private:
  explicit RelayClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace platform::relay

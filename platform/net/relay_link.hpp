// One relay server as an endpoint uses it (internal): the client that keeps a connection to
// it, and the placeholder socket that names the paths through it.
//
// A connection over a relay is a QUIC connection like any other, whose datagrams travel in
// the relay's frames instead of UDP: its socket is the link's placeholder, its peer address
// one made from the peer's key (`peer_addr`), and it sends through `send` to the peer's key.
// The relay sees only the QUIC packets, which are end-to-end encrypted.
//
// Threading: `send`, `connected` and the accessors may be called from any thread; the link
// lives as long as its endpoint.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/net/addr.hpp"
#include "platform/net/key.hpp"
#include "platform/net/udp.hpp"
#include "platform/relay/client.hpp"

namespace platform::net::detail {

class RelayLink {
 public:
  // `index` tells the endpoint's links apart (it names the placeholder socket's address);
  // `home` is true for a relay of the endpoint's own list, false for one only a peer's
  // address named.
  RelayLink(asio::any_io_executor ex, std::uint16_t index, RelayUrl url, bool home);

  // Starts the client; `on_state` as `RelayClientOptions::on_state`. False (and a log line)
  // when the URL is not one the client can use.
  bool start(asio::any_io_executor ex, const SecretKey& key, std::function<void(bool)> on_state);
  void stop();

  const RelayUrl& url() const { return url_; }
  bool home() const { return home_; }
  UdpSocket& sock() { return *sock_; }
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  void set_connected(bool on) { connected_.store(on, std::memory_order_release); }

  // The peer address of `peer`'s paths through this relay (it never reaches the network).
  static SockAddr peer_addr(const NodeId& peer);
  // Sends `len` bytes as datagrams of `seg` bytes to `peer` through the relay; what finds
  // no room is lost, as a datagram would be.
  void send(const NodeId& peer, const std::uint8_t* data, std::size_t len, std::size_t seg);
  // The packets of the next read off the relay; nullopt once stopped.
  asio::awaitable<std::optional<platform::relay::ReceivedBatch>> recv();
  // As `recv`, without waiting; nullopt when none are there.
  std::optional<platform::relay::ReceivedBatch> try_recv();
  // A batch that was read, its memory for the reads to come.
  void give_back(platform::relay::ReceivedBatch&& batch);
  // The address the relay sees this endpoint from, once connected.
  std::optional<asio::ip::tcp::endpoint> observed_address() const;

 private:
  RelayUrl url_;
  bool home_;
  std::unique_ptr<UdpSocket> sock_;
  std::optional<platform::relay::RelayClient> client_;
  std::atomic<bool> connected_{false};
};

}  // namespace platform::net::detail

// Settings of an endpoint and of the QUIC connections it makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/addr.hpp"
#include "platform/net/key.hpp"

namespace platform::net {

struct TransportConfig {
  // A connection that hears nothing from its peer for this long ends with `TimedOut`.
  std::chrono::milliseconds idle_timeout{30'000};
  // While set, an idle connection sends a probe this often, so that a live peer keeps it open
  // and only a vanished one lets it time out.
  std::optional<std::chrono::milliseconds> keep_alive{std::chrono::milliseconds(5'000)};
  // A handshake not done in this time ends with `HandshakeTimedOut`.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Bidirectional streams the peer may have open at once. Unidirectional streams are refused
  // (stopped at once) and a connection grants the peer only this many of them in all, so a
  // peer cannot pile them up.
  std::uint64_t max_concurrent_bidi_streams = 128;
  std::uint64_t max_concurrent_uni_streams = 8;
  // Receive windows: initial and the most that auto-tuning may grow them to.
  std::uint64_t stream_receive_window = 2u << 20;
  std::uint64_t max_stream_receive_window = 16u << 20;
  std::uint64_t receive_window = 8u << 20;
  std::uint64_t max_receive_window = 64u << 20;
  // Bytes one stream holds from the application until the peer acknowledges them.
  std::uint64_t send_buffer = 2u << 20;
  // Batching of datagrams by the kernel, used where it has them.
  bool gso = true;
  bool gro = true;
  int socket_buffer = 4 << 20;
  // Bounds against floods: connections on the endpoint, handshakes in progress at once.
  std::size_t max_connections = 1024;
  std::size_t max_handshakes = 128;
  // When a peer has several addresses, the next is tried after this long without an answer.
  std::chrono::milliseconds dial_stagger{250};
  // A connection that began through a relay looks for a direct path (hole punching) and
  // moves onto it, keeping the relay path to fall back on.
  bool hole_punching = true;
  // How often the interfaces are looked at for address changes.
  std::chrono::milliseconds addr_refresh{5'000};
};

struct EndpointOptions {
  explicit EndpointOptions(SecretKey key) : secret_key(std::move(key)) {}

  SecretKey secret_key;
  // One UDP socket per address; port 0 picks a free port. Empty: 0.0.0.0 and [::] on `port`
  // (a family that cannot be bound there is skipped).
  std::vector<SocketAddr> bind_addrs;
  // The port of both families when `bind_addrs` is empty. A port another socket holds fails
  // the bind. With 0 the IPv6 socket takes the port the IPv4 one got where it is free there,
  // so a peer finds the endpoint at one port in either family.
  std::uint16_t port = 0;
  // Protocols accepted from dialling peers; empty accepts none (a dial-only endpoint).
  std::vector<std::string> alpns;
  // Maps the IPv4 port on the home router (UPnP IGD or NAT-PMP) and adds the router's outside
  // address to the local addresses while it holds; beside it, opens a pinhole to the IPv6
  // port in the router's IPv6 firewall when the router offers that. Only when the endpoint
  // accepts connections (`alpns`) and is bound to every IPv4 address.
  bool map_port = false;
  // The relays the endpoint keeps a connection to and dials through (see `RelayMode`).
  RelayMode relay_mode;
  TransportConfig transport;
};

}  // namespace platform::net

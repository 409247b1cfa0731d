// Endpoint: this device's presence on the peer-to-peer network.
//
// An endpoint is identified by its node id (the public half of its secret key). It dials
// peers by node id with address hints and one ALPN, and accepts the connections of peers
// that dial it under one of its ALPNs. Both sides of every connection prove their keys: the
// dialler checks that the peer's key is the node id it dialled, the accepting side learns the
// dialler's node id. A connection's path is direct (UDP) or goes through a relay server
// (QUIC packets in the relay's frames over TCP and TLS), whichever answered first.
//
// `Endpoint` is a cheap, copyable handle, safe to use from any thread. Closing it (or
// dropping its last handle) closes every connection on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/addr.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/key.hpp"
#include "platform/net/options.hpp"
#include "platform/net/port_map.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::net {

namespace detail {
class EndpointCore;
class EndpointRef;
}  // namespace detail

class Endpoint {
 public:
  // Binds UDP sockets as `opts` says and starts serving them on `ex`.
  static std::expected<Endpoint, BindError> bind(asio::any_io_executor ex, EndpointOptions opts);

  const NodeId& node_id() const;
  // The node id with the endpoint's local addresses now.
  NodeAddr node_addr() const;
  std::set<TransportAddr> local_addrs() const;
  // Follows the set of local addresses; `changed()` gives false once the endpoint closed.
  platform::runtime::watch::Receiver<std::set<TransportAddr>> watch_local_addrs() const;
  // Follows what the port looks like from outside the local network: `looking` for good on
  // an endpoint that does not map its port. `changed()` gives false once the endpoint closed.
  platform::runtime::watch::Receiver<PortMapState> watch_port_map() const;
  // Returns once at least one local address is known (at once when one is), or the
  // endpoint closed.
  asio::awaitable<void> wait_addr_known() const;
  const RelayMode& relay_mode() const;
  // The addresses the sockets are bound to (with the ports picked).
  std::vector<SocketAddr> bound_sockets() const;
  // Replaces the protocols accepted from now on.
  void set_alpns(std::vector<std::string> alpns);

  // Dials `addr.node_id` at its direct addresses (and at addresses learned from earlier
  // connections with it) and through the relays its address names, under `alpn`. Relays
  // are tried at once beside the first direct address; when there are several direct ones,
  // the next is tried after a short wait without an answer; the first handshake to
  // complete wins.
  asio::awaitable<std::expected<Connection, ConnectError>> connect(NodeAddr addr, std::string_view alpn);
  // The next connection a peer made under one of our ALPNs, handshake done; nullopt once
  // the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();
  // The socket addresses this endpoint has seen or dialled the peer at.
  std::set<SocketAddr> remote_addrs(const NodeId& peer) const;

  void close();
  asio::awaitable<void> closed() const;
  bool is_closed() const;
  std::string debug() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.ref_ == b.ref_; }

 private:
  friend class LoopbackNetwork;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  detail::EndpointCore& core() const;
  std::shared_ptr<detail::EndpointRef> ref_;
};

}  // namespace platform::net

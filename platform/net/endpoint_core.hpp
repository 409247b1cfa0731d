// The transport-neutral state of an endpoint (internal): its identity, the protocols it
// accepts, the queue of accepted connections, its local addresses and what it knows of peers.
// One mutex (`mu`) guards the endpoint and every connection and stream on it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/addr.hpp"
#include "platform/net/core.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/key.hpp"
#include "platform/net/port_map.hpp"
#include "platform/net/wait.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::net::detail {

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(NodeId id, RelayMode relay, std::vector<std::string> alpns);
  virtual ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  const NodeId& node_id() const { return node_id_; }
  const RelayMode& relay_mode() const { return relay_; }

  // ---- application side (each takes the mutex) ----
  virtual asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> connect(NodeAddr addr,
                                                                                          std::string alpn) = 0;
  asio::awaitable<std::optional<std::shared_ptr<ConnCore>>> accept();
  void set_alpns(std::vector<std::string> alpns);
  std::vector<std::string> alpns() const;
  std::set<TransportAddr> local_addrs() const;
  // Follows the set; ends (changed() gives false) once the endpoint is closed.
  platform::runtime::watch::Receiver<std::set<TransportAddr>> watch_local_addrs() const;
  std::set<SocketAddr> remote_addrs(const NodeId& peer) const;
  // Follows what the port looks like from outside the local network.
  platform::runtime::watch::Receiver<PortMapState> watch_port_map() const;
  virtual std::vector<SocketAddr> bound_sockets() const = 0;
  // Closes every connection and stops; idempotent.
  virtual void close() = 0;
  asio::awaitable<void> closed();
  bool is_closed() const;

 protected:
  // mutex held:
  // Hands a connection whose handshake completed to `accept`; false when the queue is full.
  bool push_accepted(std::shared_ptr<ConnCore> c);
  void set_local_addrs(std::set<TransportAddr> addrs);
  void set_port_map(PortMapState state);
  void note_peer(const NodeId& peer, const SocketAddr& addr);
  std::set<SocketAddr> remote_addrs_locked(const NodeId& peer) const;
  void mark_closed();
  bool closed_locked() const { return closed_; }

 public:
  mutable std::mutex mu;

 protected:
  NodeId node_id_;
  RelayMode relay_;
  std::vector<std::string> alpns_;

 private:
  bool closed_ = false;
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  WaitQueue acceptors_, close_waiters_;
  std::optional<platform::runtime::watch::Sender<std::set<TransportAddr>>> addrs_tx_;
  std::optional<platform::runtime::watch::Receiver<std::set<TransportAddr>>> addrs_rx_;
  std::optional<platform::runtime::watch::Sender<PortMapState>> port_map_tx_;
  std::optional<platform::runtime::watch::Receiver<PortMapState>> port_map_rx_;
  std::unordered_map<NodeId, std::set<SocketAddr>, NodeIdHash> peers_;
  std::deque<NodeId> peer_order_;
};

}  // namespace platform::net::detail

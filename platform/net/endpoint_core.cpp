/*
 * Queues accepted connections, wakes the coroutines that wait for them or for the close, and
 * publishes address and port-mapping changes through watch channels. push_accepted() fills the
 * queue and accept() drains it, with `mu` guarding the state they share. mark_closed() ends all
 * this: it empties the queue, wakes both groups of waiters and drops the senders, after which the
 * two setters do nothing and accept() gives nullopt.
 */
#include "platform/net/endpoint_core.hpp"

namespace platform::net::detail {

namespace {
constexpr std::size_t max_accept_queue = 64;
constexpr std::size_t max_known_peers = 1024;
constexpr std::size_t max_addrs_per_peer = 16;
}  // namespace

EndpointCore::EndpointCore(NodeId id, RelayMode relay, std::vector<std::string> alpns)
    : node_id_(id), relay_(std::move(relay)), alpns_(std::move(alpns)) {
  auto [tx, rx] = platform::runtime::watch::channel(std::set<TransportAddr>{});
  addrs_tx_.emplace(std::move(tx));
  addrs_rx_.emplace(std::move(rx));
  auto [map_tx, map_rx] = platform::runtime::watch::channel(PortMapState{});
  port_map_tx_.emplace(std::move(map_tx));
  port_map_rx_.emplace(std::move(map_rx));
}

EndpointCore::~EndpointCore() = default;

asio::awaitable<std::optional<std::shared_ptr<ConnCore>>> EndpointCore::accept() {
  // Keeps the endpoint alive while this coroutine is parked. The object must already be owned by a
  // shared_ptr, or this throws.
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu);
      if (!accepted_.empty()) {
        auto c = std::move(accepted_.front());
        accepted_.pop_front();
        co_return c;
      }
      if (closed_) co_return std::nullopt;
    }
    // The predicate repeats the checks above, because the state can change between releasing the
    // lock and parking. After a wake the loop looks again, since another acceptor may have taken
    // the connection.
    const bool ok = co_await park_unless(self, mu, acceptors_, [this] { return !accepted_.empty() || closed_; });
    if (!ok) co_return std::nullopt;
  }
}

void EndpointCore::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard g(mu);
  alpns_ = std::move(alpns);
}

std::vector<std::string> EndpointCore::alpns() const {
  std::lock_guard g(mu);
  return alpns_;
}

std::set<TransportAddr> EndpointCore::local_addrs() const {
  std::lock_guard g(mu);
  return *addrs_rx_->borrow();
}

platform::runtime::watch::Receiver<std::set<TransportAddr>> EndpointCore::watch_local_addrs() const {
  std::lock_guard g(mu);
  auto rx = *addrs_rx_;
  rx.mark_unchanged();
  return rx;
}

platform::runtime::watch::Receiver<PortMapState> EndpointCore::watch_port_map() const {
  std::lock_guard g(mu);
  auto rx = *port_map_rx_;
  rx.mark_unchanged();
  return rx;
}

void EndpointCore::set_port_map(PortMapState state) {
  if (!port_map_tx_) return;
  port_map_tx_->send_if_modified([&](PortMapState& now) {
    if (now == state) return false;
    now = std::move(state);
    return true;
  });
}

std::set<SocketAddr> EndpointCore::remote_addrs(const NodeId& peer) const {
  std::lock_guard g(mu);
  return remote_addrs_locked(peer);
}

std::set<SocketAddr> EndpointCore::remote_addrs_locked(const NodeId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::set<SocketAddr>{} : it->second;
}

asio::awaitable<void> EndpointCore::closed() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu);
      if (closed_) co_return;
    }
    const bool ok = co_await park_unless(self, mu, close_waiters_, [this] { return closed_; });
    if (!ok) co_return;
  }
}

bool EndpointCore::is_closed() const {
  std::lock_guard g(mu);
  return closed_;
}

bool EndpointCore::push_accepted(std::shared_ptr<ConnCore> c) {
  // The caller still owns the outcome on false: a 65th waiting connection is not queued.
  if (closed_ || accepted_.size() >= max_accept_queue) return false;
  accepted_.push_back(std::move(c));
  acceptors_.wake_one();
  return true;
}

void EndpointCore::set_local_addrs(std::set<TransportAddr> addrs) {
  if (!addrs_tx_) return;
  addrs_tx_->send_if_modified([&](std::set<TransportAddr>& now) {
    if (now == addrs) return false;
    now = std::move(addrs);
    return true;
  });
}

void EndpointCore::note_peer(const NodeId& peer, const SocketAddr& addr) {
  // Peers are evicted in the order they were first noted; seeing one again does not renew its
  // place. The 1025th peer pushes out the first, and erasing that entry leaves `it` valid.
  auto [it, fresh] = peers_.try_emplace(peer);
  if (fresh) {
    peer_order_.push_back(peer);
    if (peer_order_.size() > max_known_peers) {
      peers_.erase(peer_order_.front());
      peer_order_.pop_front();
    }
  }
  // Once a peer has 16 addresses, the old ones stay and new ones are dropped.
  if (it->second.size() < max_addrs_per_peer) it->second.insert(addr);
}

void EndpointCore::mark_closed() {
  if (closed_) return;
  // Set before the wakes, so that a woken waiter finds its predicate true.
  closed_ = true;
  accepted_.clear();
  acceptors_.wake_all();
  close_waiters_.wake_all();
  addrs_tx_.reset();  // followers of the addresses see the end
  port_map_tx_.reset();
}

}  // namespace platform::net::detail

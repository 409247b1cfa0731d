/*
 * Implements the public endpoint handle as a thin layer that forwards to a shared core, which the
 * QUIC bind creates. Copies of a handle share one reference object, and its destructor closes the
 * core, so the endpoint's open life follows that object and not the core's own reference count.
 * Operations that wait are coroutines, and how each holds on to that object decides whether a
 * pending wait keeps the endpoint open.
 */
#include "platform/net/endpoint.hpp"

#include "platform/net/endpoint_core.hpp"
#include "platform/net/quic.hpp"

namespace platform::net {

namespace detail {

// Closes the endpoint when the application's last handle goes.
class EndpointRef {
 public:
  explicit EndpointRef(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~EndpointRef() { core_->close(); }
  EndpointRef(const EndpointRef&) = delete;
  EndpointRef& operator=(const EndpointRef&) = delete;
  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace detail

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core)
    : ref_(std::make_shared<detail::EndpointRef>(std::move(core))) {}

detail::EndpointCore& Endpoint::core() const { return *ref_->core(); }

std::expected<Endpoint, BindError> Endpoint::bind(asio::any_io_executor ex, EndpointOptions opts) {
  auto core = detail::QuicEndpoint::bind(std::move(ex), std::move(opts));
  if (!core) return std::unexpected(core.error());
  return Endpoint(std::move(*core));
}

const NodeId& Endpoint::node_id() const { return core().node_id(); }

NodeAddr Endpoint::node_addr() const { return NodeAddr(node_id(), core().local_addrs()); }

std::set<TransportAddr> Endpoint::local_addrs() const { return core().local_addrs(); }

platform::runtime::watch::Receiver<std::set<TransportAddr>> Endpoint::watch_local_addrs() const {
  return core().watch_local_addrs();
}

platform::runtime::watch::Receiver<PortMapState> Endpoint::watch_port_map() const {
  return core().watch_port_map();
}

asio::awaitable<void> Endpoint::wait_addr_known() const {
  // Takes no copy of ref_, so this wait does not keep the endpoint open; after the first
  // suspension only rx is used.
  auto rx = core().watch_local_addrs();
  // Checked again after each change, since a change may leave the set empty.
  while (rx.borrow()->empty()) {
    if (!co_await rx.changed()) co_return;
  }
}

const RelayMode& Endpoint::relay_mode() const { return core().relay_mode(); }

std::vector<SocketAddr> Endpoint::bound_sockets() const { return core().bound_sockets(); }

void Endpoint::set_alpns(std::vector<std::string> alpns) { core().set_alpns(std::move(alpns)); }

asio::awaitable<std::expected<Connection, ConnectError>> Endpoint::connect(NodeAddr addr, std::string_view alpn) {
  // The copy lives in the coroutine frame, so dropping the last handle during the dial does not
  // close the endpoint. It is made when the body first runs; until then this handle and alpn's
  // characters must stay valid.
  auto ref = ref_;
  auto c = co_await ref->core()->connect(std::move(addr), std::string(alpn));
  if (!c) co_return std::unexpected(c.error());
  co_return Connection(std::move(*c));
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto ref = ref_;
  auto c = co_await ref->core()->accept();
  if (!c) co_return std::nullopt;
  co_return Connection(std::move(*c));
}

std::set<SocketAddr> Endpoint::remote_addrs(const NodeId& peer) const { return core().remote_addrs(peer); }

void Endpoint::close() { core().close(); }

asio::awaitable<void> Endpoint::closed() const {
  // A pending wait counts as a handle, so dropping all others does not end it.
  auto ref = ref_;
  co_await ref->core()->closed();
}

bool Endpoint::is_closed() const { return core().is_closed(); }

std::string Endpoint::debug() const {
  return platform::error::DebugBuilder("Endpoint").field("node_id", node_id().debug()).finish();
}

}  // namespace platform::net

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/net/local_addrs.hpp"
#include "platform/net/quic.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::net::detail {

namespace {

constexpr std::string_view log_target = "platform::net::endpoint";
constexpr std::size_t cid_len = 18;
constexpr int max_ready_turns = 32;  // inbox runs one call of `serve_ready` takes before it posts the rest
// Relays an endpoint keeps: of its own list, and in all (with those peers' addresses named).
constexpr std::size_t max_home_relays = 4;
constexpr std::size_t max_relays = 16;

std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// How telling an error is, when several addresses of one peer failed differently.
int error_rank(const ConnectionError& e) {
  if (e.is<ConnectionError::PeerKeyMismatch>()) return 0;
  if (e.is<ConnectionError::ProtocolNotOffered>()) return 1;
  if (e.is<ConnectionError::KeyRefused>()) return 2;
  if (e.is<ConnectionError::HandshakeFailed>()) return 3;
  if (e.is<ConnectionError::HandshakeTimedOut>()) return 9;
  return 5;
}

// Another socket holds the address.
bool taken(const BindError& e) {
  const auto* socket = e.get<BindError::Socket>();
  return socket && socket->error.raw_os_error() == EADDRINUSE;
}

}  // namespace

QuicEndpoint::QuicEndpoint(asio::any_io_executor ex, EndpointOptions opts, TlsIdentity tls)
    : EndpointCore(opts.secret_key.public_key(), opts.relay_mode, opts.alpns),
      ex_(std::move(ex)),
      cfg_(opts.transport),
      tls_(std::move(tls)),
      addr_timer_(ex_),
      key_(opts.secret_key) {
  // Derived from the key, not drawn at random: after a restart the endpoint still
  // answers packets of its earlier connections with the reset tokens it gave them,
  // so their peers give up at once instead of waiting out the idle timeout.
  static constexpr char context[crypto_kdf_CONTEXTBYTES] = {'q', 'u', 'i', 'c', 'r', 's', 't', '1'};
  crypto_kdf_derive_from_key(static_secret_.data(), static_secret_.size(), 1, context,
                             opts.secret_key.seed().data());
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sign_sk_.data(), opts.secret_key.seed().data());
}

QuicEndpoint::~QuicEndpoint() { sodium_memzero(sign_sk_.data(), sign_sk_.size()); }

std::expected<std::shared_ptr<QuicEndpoint>, BindError> QuicEndpoint::bind(asio::any_io_executor ex,
                                                                           EndpointOptions opts) {
  auto tls = TlsIdentity::make(opts.secret_key);
  if (!tls) return std::unexpected(BindError(BindError::Tls{tls.error()}));
  const bool defaults = opts.bind_addrs.empty();
  const bool map_port = opts.map_port && !opts.alpns.empty();
  const std::uint16_t port = opts.port;
  std::vector<SocketAddr> addrs = opts.bind_addrs;
  if (defaults) {
    addrs = {SocketAddr(asio::ip::address_v4::any(), port), SocketAddr(asio::ip::address_v6::any(), port)};
  }
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(ex, std::move(opts), std::move(*tls)));
  if (auto runtime = platform::runtime::Handle::try_of(ex)) ep->conn_exs_ = runtime->pair_executors(ex);
  if (ep->conn_exs_.empty()) ep->conn_exs_.push_back(ex);
  std::optional<BindError> first_error;
  for (auto a : addrs) {
    // The second family follows the port the first one got.
    if (defaults && port == 0 && !ep->socks_.empty()) {
      a = SocketAddr(a.address(), ep->socks_.front()->local_endpoint().port());
    }
    auto s = UdpSocket::bind(ex, a, ep->cfg_.gso, ep->cfg_.gro, ep->cfg_.socket_buffer);
    if (!s && defaults && port == 0 && a.port() != 0 && taken(s.error())) {
      s = UdpSocket::bind(ex, SocketAddr(a.address(), 0), ep->cfg_.gso, ep->cfg_.gro, ep->cfg_.socket_buffer);
    }
    if (!s) {
      if (!defaults || (port != 0 && taken(s.error()))) return std::unexpected(s.error());
      if (!first_error) first_error = s.error();
      continue;  // a machine without IPv6 (or IPv4) still gets the other family
    }
    ep->socks_.push_back(std::move(*s));
  }
  if (ep->socks_.empty()) {
    if (first_error) return std::unexpected(*first_error);
    return std::unexpected(BindError(BindError::NothingToBind{}));
  }
  {
    std::lock_guard g(ep->mu);
    for (auto& s : ep->socks_) ep->start_read(*s);
    ep->refresh_addrs();
    ep->schedule_addr_refresh();
    if (ep->relay_.kind != RelayMode::Kind::disabled) {
      for (const auto& url : ep->relay_.extra) {
        if (ep->links_.size() == max_home_relays) break;
        const bool seen = std::any_of(ep->links_.begin(), ep->links_.end(),
                                      [&](const auto& l) { return l->url() == url; });
        if (!seen) ep->add_link(url, true);
      }
    }
  }
  if (map_port) ep->start_port_map();
  return ep;
}

asio::any_io_executor QuicEndpoint::conn_executor() {
  return conn_exs_[next_conn_ex_.fetch_add(1, std::memory_order_relaxed) % conn_exs_.size()];
}

std::vector<SocketAddr> QuicEndpoint::bound_sockets() const {
  std::lock_guard g(mu);
  std::vector<SocketAddr> out;
  for (const auto& s : socks_) out.push_back(s->local_endpoint());
  return out;
}

// ---- addresses ----

void QuicEndpoint::refresh_addrs() {
  std::vector<SocketAddr> bound;
  for (const auto& s : socks_) bound.push_back(s->local_endpoint());
  auto addrs = local_socket_addrs(bound);
  if (outside_) addrs.insert(*outside_);
  for (const auto& l : links_) {
    if (l->home() && l->connected()) {
      home_ = l->url();
      break;
    }
  }
  if (home_) addrs.insert(*home_);
  if (addrs != last_addrs_) {
    const bool first = last_addrs_.empty();
    last_addrs_ = addrs;
    // Another network: its connections look for their direct paths again now, not at
    // their next round.
    if (!first) {
      for (const auto& [raw, c] : conns_) {
        asio::post(ex_, [c = c] {
          {
            std::lock_guard g(c->mu());
            c->on_network_change();
          }
          c->send_written();
        });
      }
    }
  }
  set_local_addrs(std::move(addrs));
}

void QuicEndpoint::start_port_map() {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> v6_port;
  for (const auto& s : socks_) {
    const auto a = s->local_endpoint();
    if (a.address().is_v4() && a.address().is_unspecified()) port = a.port();
    if (a.address().is_v6() && a.address().is_unspecified()) v6_port = a.port();
  }
  if (!port) return;  // bound to chosen addresses only: nothing a router would forward to
  std::weak_ptr<QuicEndpoint> weak = self();
  auto on_change = [weak](const PortMapState& state) {
    auto ep = weak.lock();
    if (!ep) return;
    std::lock_guard g(ep->mu);
    if (ep->closed_locked()) return;
    ep->outside_ = state.outside;
    ep->refresh_addrs();
    ep->set_port_map(state);
  };
  try {
    std::optional<PinholeTarget> v6;
    if (v6_port) v6 = PinholeTarget{*v6_port, watch_local_addrs()};
    mapper_ = PortMapper::start(ex_, *port, PortMapConfig::from_env(), std::move(on_change), std::move(v6));
  } catch (const std::logic_error&) {
    // Not a runtime's executor: no blocking pool for the gateway's calls, so no mapping.
  }
}

void QuicEndpoint::schedule_addr_refresh() {
  addr_timer_.expires_after(cfg_.addr_refresh);
  addr_timer_.async_wait([self = self()](const std::error_code& ec) {
    if (ec) return;
    std::lock_guard g(self->mu);
    if (self->closed_locked()) return;
    self->refresh_addrs();
    self->schedule_addr_refresh();
  });
}

// ---- receiving ----

void QuicEndpoint::start_read(UdpSocket& s) {
  s.when_readable([self = self(), &s](const std::error_code& ec) {
    if (ec) return;
    self->on_readable(s);
  });
}

void QuicEndpoint::on_readable(UdpSocket& s) {
  std::unique_lock reading(s.read_mu);
  if (is_closed()) return;
  // The first connection of the read is served here, in line: its datagrams are taken
  // under its lock at once, and what they make due is flushed when the read ends. Every
  // other connection's datagrams go to its inbox, served on its own workers, so no
  // connection's acknowledgements wait for the others' packet work on this thread.
  std::shared_ptr<QuicConn> cur;
  std::unique_lock<std::mutex> held;
  std::vector<std::shared_ptr<QuicConn>> handed;
  s.receive([&](const std::uint8_t* p, std::size_t n, const SockAddr& from) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, p, n, cid_len);
    // The datagrams of a read are mostly for one connection: found without the table.
    if (rv == 0 && cur && cur->has_cid(vc.dcid, vc.dcidlen)) {
      cur->on_datagram(p, n, s, from);
      return;
    }
    if (punch::is_punch(p, n)) {
      on_punch_udp(s, p, n, from);
      return;
    }
    auto c = route(s, p, n, from, rv, vc);
    if (!c) return;
    if (c == cur) {
      cur->on_datagram(p, n, s, from);
      return;
    }
    // One with datagrams still in its inbox takes the new ones behind them. One whose
    // lock is held (a worker writing its packets) gets its datagrams through the inbox
    // too: waited for here, the socket would stand still for every other connection.
    if (!cur && !c->inbox_pending()) {
      std::unique_lock<std::mutex> free(c->mu(), std::try_to_lock);
      if (free.owns_lock()) {
        cur = std::move(c);
        held = std::move(free);
        cur->begin_receive();
        cur->on_datagram(p, n, s, from);
        return;
      }
    }
    if (c->push_inbox(p, n, s, from)) handed.push_back(std::move(c));
  });
  for (auto& c : handed) serve_inbox(std::move(c));
  if (cur) {
    std::vector<std::shared_ptr<ParkedOp>> wakes;
    cur->end_receive(wakes);
    held.unlock();
    cur->send_written();
    WaitQueue::wake_taken(wakes);
  }
  start_read(s);
}

void QuicEndpoint::serve_inbox(std::shared_ptr<QuicConn> c) {
  auto ex = c->executor();
  asio::post(ex, [c = std::move(c)]() mutable {
    if (!c->run_inbox()) serve_inbox(std::move(c));
  });
}

void QuicEndpoint::serve_ready() {
  for (int turn = 0; turn < max_ready_turns; ++turn) {
    std::shared_ptr<QuicConn> c;
    {
      std::lock_guard g(ready_mu_);
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    if (!c->run_inbox()) {
      std::lock_guard g(ready_mu_);
      ready_.push_back(std::move(c));
    }
  }
  // A long turn: what is left waits behind the other work of the workers.
  std::lock_guard g(ready_mu_);
  if (!ready_.empty()) asio::post(ex_, [self = self()] { self->serve_ready(); });
}

std::shared_ptr<QuicConn> QuicEndpoint::route(UdpSocket& s, const std::uint8_t* data, std::size_t len,
                                              const SockAddr& from, int rv, const ngtcp2_version_cid& vc,
                                              RelayLink* relay, const NodeId* from_id) {
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t buf[256];
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t r;
    randombytes_buf(&r, 1);
    const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    if (n > 0) s.send(from, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    return nullptr;
  }
  if (rv != 0) return nullptr;
  std::vector<std::string> alpns;
  bool unknown_short = false;
  {
    std::lock_guard g(mu);
    if (closed_locked()) return nullptr;
    if (auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != cids_.end()) {
      QuicConn* c = it->second;
      // Any path: the connection itself tells a new path (a migration) from a stray packet.
      auto known = conns_.find(c);
      return known == conns_.end() ? nullptr : known->second;
    }
    if (vc.version == 0) {
      // A stateless reset comes with a connection id nobody here issued: the oldest
      // connection to its sender checks it (it is the likeliest to have lost its peer).
      std::shared_ptr<QuicConn> oldest;
      for (const auto& [c, sp] : conns_) {
        if (&c->sock() == &s && c->remote() == from && (!oldest || c->serial() < oldest->serial())) oldest = sp;
      }
      if (oldest) return oldest;
      // A packet of a connection this endpoint does not hold (one from before a restart,
      // or one that ended): tell its sender at once.
      unknown_short = true;
    } else {
      if (conns_.size() >= cfg_.max_connections || handshaking_ >= cfg_.max_handshakes) return nullptr;
      alpns = alpns_;
    }
  }
  if (unknown_short) {
    send_stateless_reset(s, from, len, vc);
    return nullptr;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = std::make_shared<QuicConn>(self(), false, s, from);
  if (relay != nullptr) c->via_relay(*relay, *from_id);
  if (!c->init_server(hd, alpns)) {
    forget_cids(*c);
    return nullptr;
  }
  c->handshake_counted_ = true;
  {
    std::lock_guard g(mu);
    if (!closed_locked()) {
      conns_[c.get()] = c;
      ++handshaking_;
      return c;
    }
  }
  forget_cids(*c);
  return nullptr;
}

void QuicEndpoint::send_stateless_reset(UdpSocket& s, const SockAddr& to, std::size_t len,
                                        const ngtcp2_version_cid& vc) {
  // Always shorter than the packet it answers, so that two endpoints that do not know
  // each other's connections cannot keep answering each other.
  constexpr std::size_t shortest = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  constexpr std::size_t longest = 64;
  if (vc.dcidlen != cid_len || len <= shortest) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, static_secret_.data(), static_secret_.size(), &cid) != 0) {
    return;
  }
  const std::size_t out_len = std::min(len - 1, longest);
  std::uint8_t rand[longest];
  const std::size_t rand_len = out_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand, rand_len);
  std::uint8_t buf[longest];
  const auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, rand_len);
  if (n > 0) s.send(to, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// ---- sending ----

void QuicEndpoint::wait_writable(UdpSocket& s) {
  s.when_writable([self = self(), &s](const std::error_code& ec) {
    if (ec || self->is_closed()) return;
    if (!s.drain_backlog()) {
      self->wait_writable(s);
      return;
    }
    std::vector<std::shared_ptr<QuicConn>> on_socket;
    {
      std::lock_guard g(self->mu);
      for (auto& [c, sp] : self->conns_) {
        if (&c->sock() == &s) on_socket.push_back(sp);
      }
    }
    for (auto& c : on_socket) {
      {
        std::lock_guard g(c->mu());
        c->flush_now();
      }
      c->send_written();
    }
  });
}

// ---- connection bookkeeping ----

void QuicEndpoint::register_cid(const std::uint8_t* cid, std::size_t len, QuicConn* c) {
  auto k = cid_key(cid, len);
  {
    std::lock_guard g(mu);
    cids_[k] = c;
  }
  c->cids_.push_back(std::move(k));
}

void QuicEndpoint::unregister_cid(const std::uint8_t* cid, std::size_t len) {
  std::lock_guard g(mu);
  cids_.erase(cid_key(cid, len));
}

void QuicEndpoint::forget_cids(const QuicConn& c) {
  std::lock_guard g(mu);
  for (const auto& k : c.cids_) {
    auto it = cids_.find(k);
    if (it != cids_.end() && it->second == &c) cids_.erase(it);
  }
}

void QuicEndpoint::remove_connection(QuicConn* c) {
  std::shared_ptr<QuicConn> sp;
  {
    std::lock_guard g(mu);
    for (const auto& k : c->cids_) {
      auto it = cids_.find(k);
      if (it != cids_.end() && it->second == c) cids_.erase(it);
    }
    auto it = conns_.find(c);
    if (it != conns_.end()) {
      sp = std::move(it->second);
      conns_.erase(it);
    }
  }
  c->cids_.clear();
  // Destroyed outside every lock: it may hold the last reference to this endpoint.
  if (sp) asio::post(ex_, [sp = std::move(sp)] {});
}

void QuicEndpoint::handshake_done() {
  std::lock_guard g(mu);
  ++handshake_events_;
  handshakes_.wake_all();
}

void QuicEndpoint::handshake_settled() {
  std::lock_guard g(mu);
  --handshaking_;
}

void QuicEndpoint::learn_peer(const NodeId& id, const SocketAddr& a) {
  std::lock_guard g(mu);
  note_peer(id, a);
}

bool QuicEndpoint::accept_connection(std::shared_ptr<QuicConn> c) {
  std::lock_guard g(mu);
  return push_accepted(std::move(c));
}

UdpSocket* QuicEndpoint::socket_for(const SocketAddr& remote) {
  for (auto& s : socks_) {
    if (s->is_v6() == remote.address().is_v6()) return s.get();
  }
  return nullptr;
}

// ---- relays ----

RelayLink* QuicEndpoint::add_link(const RelayUrl& url, bool home) {
  auto link = std::make_unique<RelayLink>(ex_, static_cast<std::uint16_t>(links_.size()), url, home);
  RelayLink* raw = link.get();
  std::weak_ptr<QuicEndpoint> weak = self();
  const bool started = link->start(ex_, key_, [weak, raw](bool connected) {
    if (auto ep = weak.lock()) ep->on_relay_state(*raw, connected);
  });
  if (!started) return nullptr;
  links_.push_back(std::move(link));
  asio::co_spawn(ex_, read_relay(self(), raw), asio::detached);
  return raw;
}

RelayLink* QuicEndpoint::link_for(const RelayUrl& url) {
  if (relay_.kind == RelayMode::Kind::disabled) return nullptr;
  for (const auto& l : links_) {
    if (l->url() == url) return l.get();
  }
  if (links_.size() >= max_relays) return nullptr;
  return add_link(url, false);
}

void QuicEndpoint::on_relay_state(RelayLink& link, bool connected) {
  link.set_connected(connected);
  std::lock_guard g(mu);
  if (closed_locked()) return;
  ++relay_events_;
  refresh_addrs();
  handshakes_.wake_all();
}

asio::awaitable<void> QuicEndpoint::read_relay(std::shared_ptr<QuicEndpoint> self, RelayLink* link) {
  // Checking that a key is a curve point costs more than routing a packet: the last sender's
  // id is kept, as most packets in a row come from one peer.
  std::optional<NodeId> last;
  // What has come already is read in one turn, as a batch of datagrams off a socket is (as
  // many as a socket's reader takes): the connection reads them all before it answers.
  constexpr std::size_t most_per_turn = 256;
  for (;;) {
    auto b = co_await link->recv();
    if (!b || self->is_closed()) co_return;
    InLine cur;
    for (std::size_t n = 0; b;) {
      for (const auto& item : b->items) {
        if (!last || last->bytes() != item.from) {
          auto id = NodeId::from_bytes(item.from);
          if (!id) continue;
          last = *id;
        }
        const auto data = b->data(item);
        self->on_relayed(*link, *last, data.data(), data.size(), cur);
      }
      n += b->items.size();
      link->give_back(std::move(*b));
      if (n >= most_per_turn) break;
      b = link->try_recv();
    }
    if (cur.conn) {
      std::vector<std::shared_ptr<ParkedOp>> wakes;
      cur.conn->end_receive(wakes);
      cur.held.unlock();
      cur.conn->send_written();
      WaitQueue::wake_taken(wakes);
    }
    self->serve_ready();
  }
}

void QuicEndpoint::on_relayed(RelayLink& link, const NodeId& from, const std::uint8_t* data, std::size_t len,
                              InLine& cur) {
  if (punch::is_punch(data, len)) {
    on_punch_relayed(link, from, data, len);
    return;
  }
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
  const SockAddr peer = RelayLink::peer_addr(from);
  // Most packets of a turn are for one connection: found without the table, and read at
  // once under its lock, with no copy into its inbox.
  if (rv == 0 && cur.conn && cur.conn->has_cid(vc.dcid, vc.dcidlen)) {
    cur.conn->on_datagram(data, len, link.sock(), peer, &link);
    return;
  }
  auto c = route(link.sock(), data, len, peer, rv, vc, &link, &from);
  if (!c) return;
  if (c == cur.conn) {
    cur.conn->on_datagram(data, len, link.sock(), peer, &link);
    return;
  }
  // One with packets still in its inbox takes the new ones behind them; one whose lock a
  // worker holds gets them through its inbox too, rather than have the reader wait.
  if (!cur.conn && !c->inbox_pending()) {
    std::unique_lock<std::mutex> free(c->mu(), std::try_to_lock);
    if (free.owns_lock()) {
      cur.conn = std::move(c);
      cur.held = std::move(free);
      cur.conn->begin_receive();
      cur.conn->on_datagram(data, len, link.sock(), peer, &link);
      return;
    }
  }
  if (!c->push_inbox(data, len, link.sock(), peer, &link)) return;
  std::lock_guard g(ready_mu_);
  ready_.push_back(std::move(c));
}

// ---- hole punching ----

std::vector<SocketAddr> QuicEndpoint::punch_candidates() {
  const auto local = local_addrs();
  std::vector<SocketAddr> out;
  auto add = [&](const SocketAddr& a) {
    if (out.size() >= punch::max_candidates || a.port() == 0 || a.address().is_unspecified()) return;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  std::lock_guard g(mu);
  // The outside ones first: a peer behind another router reaches only those.
  if (outside_) add(*outside_);
  for (const auto& l : links_) {
    if (!l->connected()) continue;
    const auto seen = l->observed_address();
    if (!seen) continue;
    // The relay sees the router's address of our TCP connection to it; a router that keeps
    // ports maps the UDP port to the same port on that address.
    for (const auto& s : socks_) {
      const auto here = s->local_endpoint();
      if (here.address().is_v6() == seen->address().is_v6()) add(SocketAddr(seen->address(), here.port()));
    }
  }
  for (const auto& a : local) {
    if (const auto* ip = a.ip()) add(*ip);
  }
  return out;
}

void QuicEndpoint::register_punch_token(const punch::Token& t, QuicConn* c) {
  std::lock_guard g(mu);
  punch_tokens_[std::string(reinterpret_cast<const char*>(t.data()), t.size())] = c;
}

void QuicEndpoint::unregister_punch_token(const punch::Token& t, const QuicConn* c) {
  std::lock_guard g(mu);
  auto it = punch_tokens_.find(std::string(reinterpret_cast<const char*>(t.data()), t.size()));
  if (it != punch_tokens_.end() && it->second == c) punch_tokens_.erase(it);
}

void QuicEndpoint::on_punch_relayed(RelayLink& link, const NodeId& from, const std::uint8_t* data,
                                    std::size_t len) {
  if (punch::kind_of(data, len) != punch::Kind::candidates || len > punch::max_message_len) return;
  constexpr std::size_t tag_at = 6 + 32 + 32;
  if (len < tag_at + punch::tag_len) return;
  punch::Tag tag;
  std::memcpy(tag.data(), data + tag_at, tag.size());
  std::vector<std::shared_ptr<QuicConn>> tagged;
  {
    std::lock_guard g(mu);
    if (closed_locked()) return;
    // The connections with that tag (set before each was added here); each checks the peer.
    for (const auto& [raw, sp] : conns_) {
      if (raw->punch_tag() == tag) tagged.push_back(sp);
    }
  }
  for (auto& c : tagged) {
    asio::post(ex_, [c, &link, from, msg = std::vector<std::uint8_t>(data, data + len)] {
      {
        std::lock_guard g(c->mu());
        c->on_candidates(msg, link, from);
      }
      c->send_written();
    });
  }
}

void QuicEndpoint::on_punch_udp(UdpSocket& s, const std::uint8_t* data, std::size_t len, const SockAddr& from) {
  const auto token = punch::decode_probe(data, len);
  if (!token) return;
  const auto kind = *punch::kind_of(data, len);
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard g(mu);
    if (closed_locked()) return;
    auto it = punch_tokens_.find(std::string(reinterpret_cast<const char*>(token->data()), token->size()));
    if (it == punch_tokens_.end()) return;
    auto known = conns_.find(it->second);
    if (known == conns_.end()) return;
    c = known->second;
  }
  // Not here: the reader may hold another connection's lock.
  asio::post(ex_, [c, kind, &s, from] {
    {
      std::lock_guard g(c->mu());
      c->on_probe(kind, s, from);
    }
    c->send_written();
  });
}

// ---- dialling ----

asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> QuicEndpoint::connect(NodeAddr addr,
                                                                                              std::string alpn) {
  if (alpn.empty() || alpn.size() > 255) co_return std::unexpected(ConnectError(ConnectError::InvalidAlpn{alpn}));
  auto self_ptr = self();
  std::vector<SocketAddr> candidates;
  // Relays named by the peer's address: each is tried at once, as soon as its link is
  // connected (a packet sent before would be lost), beside the direct addresses.
  std::vector<RelayLink*> relays;
  std::vector<std::shared_ptr<QuicConn>> attempts;
  bool worked_before = false;
  {
    std::lock_guard g(mu);
    if (closed_locked()) co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
    auto add = [&](const SocketAddr& a) {
      if (socket_for(a) == nullptr || a.address().is_unspecified() || a.port() == 0) return;
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    };
    // Where a connection to the peer worked first (a hole punched through both routers,
    // most often): a hint may name addresses only the peer's own network reaches, and
    // each waits its turn.
    for (const auto& a : remote_addrs_locked(addr.node_id)) add(a);
    worked_before = !candidates.empty();
    for (const auto& a : addr.direct_addrs()) add(a);
    for (const auto& url : addr.relay_urls()) {
      RelayLink* l = link_for(url);
      if (l != nullptr && std::find(relays.begin(), relays.end(), l) == relays.end()) relays.push_back(l);
    }
  }
  // A direct connection keeps the first relay as the path to fall back on.
  RelayLink* fallback = relays.empty() ? nullptr : relays.front();
  if (candidates.empty() && relays.empty()) {
    co_return std::unexpected(ConnectError(ConnectError::NoAddress{addr.node_id, !addr.relay_urls().empty()}));
  }
  std::size_t next = 0;
  auto next_at = std::chrono::steady_clock::now();
  // A relay that does not answer within a handshake's time is not waited for any longer.
  const auto relays_until = next_at + cfg_.handshake_timeout;
  // A direct path that worked before is given a head start: the connection then opens on it,
  // not on the relay to move later. The relays follow a stagger later.
  bool relays_held = worked_before && !relays.empty();
  const auto relays_from = next_at + cfg_.dial_stagger;
  asio::steady_timer stagger(ex_);
  asio::steady_timer relay_wait(ex_);
  asio::steady_timer relay_hold(ex_);
  if (relays_held) {
    relay_hold.expires_at(relays_from);
    relay_hold.async_wait([self_ptr](const std::error_code& ec) {
      if (ec) return;
      std::lock_guard g2(self_ptr->mu);
      self_ptr->handshakes_.wake_all();
    });
  }
  if (!relays.empty()) {
    relay_wait.expires_at(relays_until);
    relay_wait.async_wait([self_ptr](const std::error_code& ec) {
      if (ec) return;
      std::lock_guard g2(self_ptr->mu);
      self_ptr->handshakes_.wake_all();
    });
  }
  auto give_up_all = [&] {
    for (auto& a : attempts) a->close(0, "");
  };
  auto start_attempt = [&](UdpSocket& sock, const SockAddr& to, RelayLink* relay) {
    auto c = std::make_shared<QuicConn>(self_ptr, true, sock, to);
    if (relay != nullptr) {
      c->via_relay(*relay, addr.node_id);
    } else {
      if (fallback != nullptr) c->relay_fallback(*fallback);
      if (worked_before) c->resend_first_often();
    }
    bool added = false;
    if (c->init_client(addr.node_id, alpn)) {
      std::lock_guard g(mu);
      if (!closed_locked()) {
        conns_[c.get()] = c;
        added = true;
      }
    }
    if (added) {
      attempts.push_back(c);
      std::lock_guard g(c->mu());
      c->mark_dirty();
    } else {
      forget_cids(*c);
    }
  };
  for (;;) {
    // Read before the attempts are looked at: a handshake ending after that wakes the wait.
    std::uint64_t seen = 0, relay_seen = 0;
    {
      std::lock_guard g(mu);
      if (closed_locked()) {
        give_up_all();
        co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
      }
      seen = handshake_events_;
      relay_seen = relay_events_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (relays_held && now >= relays_from) relays_held = false;
    for (auto it = relays.begin(); !relays_held && it != relays.end();) {
      if (!(*it)->connected()) {
        ++it;
        continue;
      }
      start_attempt((*it)->sock(), RelayLink::peer_addr(addr.node_id), *it);
      it = relays.erase(it);
    }
    if (now >= relays_until) relays.clear();
    if (next < candidates.size() && now >= next_at) {
      const SocketAddr& a = candidates[next++];
      start_attempt(*socket_for(a), SockAddr::from(a), nullptr);
      next_at = now + cfg_.dial_stagger;
      if (next < candidates.size()) {
        stagger.expires_at(next_at);
        stagger.async_wait([self_ptr](const std::error_code& ec) {
          if (ec) return;
          std::lock_guard g2(self_ptr->mu);
          self_ptr->handshakes_.wake_all();
        });
      }
    }
    std::shared_ptr<QuicConn> winner;
    bool all_failed = true;
    for (auto& a : attempts) {
      std::lock_guard g(a->mu());
      if (a->state() == QuicConn::State::open) {
        winner = a;
        break;
      }
      if (!a->is_closed()) all_failed = false;
    }
    if (winner) {
      for (auto& other : attempts) {
        if (other != winner) other->close(0, "");
      }
      relay_wait.cancel();
      RelayLink* through = winner->relay();
      LOG_INFO(log_target, through ? "the connection opens through the relay" : "the connection opens direct",
               {{"peer", addr.node_id.short_hex()},
                {"path", through ? through->url().host() : socket_addr_text(winner->remote().to_endpoint())}});
      co_return std::shared_ptr<ConnCore>(winner);
    }
    const bool all_started = next >= candidates.size();
    if (!all_started && all_failed) next_at = now;  // no need to wait for the stagger
    if (all_started && all_failed && relays.empty()) {
      relay_wait.cancel();
      std::optional<ConnectionError> best;
      for (auto& a : attempts) {
        const auto e = *a->close_reason();
        if (!best || error_rank(e) < error_rank(*best)) best = e;
      }
      if (!best) {
        best = attempts.empty() ? ConnectionError(ConnectionError::HandshakeTimedOut{})
                                : ConnectionError(ConnectionError::HandshakeFailed{"the connection could not be set up"});
      }
      co_return std::unexpected(ConnectError(ConnectError::Connection{*best}));
    }
    const bool ok = co_await park_unless(self_ptr, mu, handshakes_, [&] {
      if (closed_locked() || handshake_events_ != seen || relay_events_ != relay_seen) return true;
      if (!relays.empty() && std::chrono::steady_clock::now() >= relays_until) return true;
      if (relays_held && std::chrono::steady_clock::now() >= relays_from) return true;
      return next < candidates.size() && std::chrono::steady_clock::now() >= next_at;
    });
    if (!ok) {
      give_up_all();
      relay_wait.cancel();
      co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
    }
  }
}

// ---- closing ----

void QuicEndpoint::close() {
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns;
  std::unique_ptr<PortMapper> mapper;
  {
    std::lock_guard g(mu);
    if (closed_locked()) return;
    conns = std::move(conns_);
    conns_.clear();
    cids_.clear();
    punch_tokens_.clear();
    mark_closed();
    addr_timer_.cancel();
    mapper = std::move(mapper_);
    for (auto& l : links_) l->stop();
  }
  // Deletes the mapping on the blocking pool; outside the lock, as its callback takes it.
  if (mapper) mapper->stop();
  std::deque<std::shared_ptr<QuicConn>> ready;
  {
    std::lock_guard g(ready_mu_);
    ready.swap(ready_);
  }
  for (auto& [c, sp] : conns) {
    std::lock_guard g(sp->mu());
    sp->abandon();
  }
  for (auto& s : socks_) s->close();
  // `conns` is released here, outside every lock.
}

}  // namespace platform::net::detail

#include <asio/post.hpp>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/local_addrs.hpp"
#include "platform/net/quic.hpp"

namespace platform::net::detail {

namespace {

constexpr std::size_t cid_len = 18;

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
      addr_timer_(ex_) {
  randombytes_buf(static_secret_.data(), static_secret_.size());
}

QuicEndpoint::~QuicEndpoint() = default;

std::expected<std::shared_ptr<QuicEndpoint>, BindError> QuicEndpoint::bind(asio::any_io_executor ex,
                                                                           EndpointOptions opts) {
  auto tls = TlsIdentity::make(opts.secret_key);
  if (!tls) return std::unexpected(BindError(BindError::Tls{tls.error()}));
  const bool defaults = opts.bind_addrs.empty();
  const std::uint16_t port = opts.port;
  std::vector<SocketAddr> addrs = opts.bind_addrs;
  if (defaults) {
    addrs = {SocketAddr(asio::ip::address_v4::any(), port), SocketAddr(asio::ip::address_v6::any(), port)};
  }
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(ex, std::move(opts), std::move(*tls)));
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
  }
  return ep;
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
  set_local_addrs(local_socket_addrs(bound));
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
  s.socket().async_wait(asio::ip::udp::socket::wait_read, [self = self(), &s](const std::error_code& ec) {
    if (ec) return;
    self->on_readable(s);
  });
}

void QuicEndpoint::on_readable(UdpSocket& s) {
  std::lock_guard g(mu);
  if (closed_locked()) return;
  // What the datagrams make dirty is flushed right below, not by a posted flush.
  receiving_ = true;
  s.receive([&](const std::uint8_t* p, std::size_t n, const SockAddr& from) { handle_datagram(s, p, n, from); });
  receiving_ = false;
  flush_dirty();
  for (auto& st : std::exchange(deferred_wakes_, {})) st->wake_deferred();
  start_read(s);
}

void QuicEndpoint::handle_datagram(UdpSocket& s, const std::uint8_t* data, std::size_t len, const SockAddr& from) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::uint8_t buf[256];
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t r;
    randombytes_buf(&r, 1);
    const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, r, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    if (n > 0) s.send(from, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;
  if (auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen)); it != cids_.end()) {
    QuicConn* c = it->second;
    // Connections stay on the socket and peer address they started with.
    if (&c->sock() != &s || !(c->remote() == from)) return;
    c->on_datagram(data, len);
    return;
  }
  if (vc.version == 0) return;  // a short-header packet for a connection we do not know
  if (conns_.size() >= cfg_.max_connections || handshaking_ >= cfg_.max_handshakes) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<QuicConn>(self(), false, s, from);
  if (!c->init_server(hd, alpns_)) {
    for (const auto& k : c->cids_) cids_.erase(k);
    return;
  }
  conns_[c.get()] = c;
  c->handshake_counted_ = true;
  ++handshaking_;
  c->on_datagram(data, len);
}

// ---- sending ----

void QuicEndpoint::mark_dirty(QuicConn* c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(c);
  if (!flush_posted_ && !in_flush_ && !receiving_) {
    flush_posted_ = true;
    asio::post(ex_, [self = self()] {
      std::lock_guard g(self->mu);
      self->flush_posted_ = false;
      self->flush_dirty();
    });
  }
}

void QuicEndpoint::flush_dirty() {
  if (in_flush_) return;
  in_flush_ = true;
  while (!dirty_.empty()) {
    auto batch = std::move(dirty_);
    dirty_.clear();
    for (QuicConn* c : batch) {
      if (!conns_.contains(c)) continue;
      c->dirty_ = false;
      c->flush();
    }
  }
  in_flush_ = false;
}

void QuicEndpoint::wait_writable(UdpSocket& s) {
  if (s.waiting_writable) return;
  s.waiting_writable = true;
  s.socket().async_wait(asio::ip::udp::socket::wait_write, [self = self(), &s](const std::error_code& ec) {
    std::lock_guard g(self->mu);
    s.waiting_writable = false;
    if (ec || self->closed_locked()) return;
    if (!s.drain_backlog()) {
      self->wait_writable(s);
      return;
    }
    for (auto& [c, sp] : self->conns_) {
      if (&c->sock() == &s) self->mark_dirty(c);
    }
    self->flush_dirty();
  });
}

// ---- connection bookkeeping ----

void QuicEndpoint::register_cid(const std::uint8_t* cid, std::size_t len, QuicConn* c) {
  auto k = cid_key(cid, len);
  cids_[k] = c;
  c->cids_.push_back(std::move(k));
}

void QuicEndpoint::unregister_cid(const std::uint8_t* cid, std::size_t len) { cids_.erase(cid_key(cid, len)); }

void QuicEndpoint::remove_connection(QuicConn* c) {
  for (const auto& k : c->cids_) {
    auto it = cids_.find(k);
    if (it != cids_.end() && it->second == c) cids_.erase(it);
  }
  c->cids_.clear();
  std::erase(dirty_, c);
  c->dirty_ = false;
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  auto sp = std::move(it->second);
  conns_.erase(it);
  // Destroyed outside the lock: it may hold the last reference to this endpoint.
  asio::post(ex_, [sp = std::move(sp)] {});
}

void QuicEndpoint::handshake_done(QuicConn*) { handshakes_.wake_all(); }

bool QuicEndpoint::accept_connection(std::shared_ptr<QuicConn> c) { return push_accepted(std::move(c)); }

UdpSocket* QuicEndpoint::socket_for(const SocketAddr& remote) {
  for (auto& s : socks_) {
    if (s->is_v6() == remote.address().is_v6()) return s.get();
  }
  return nullptr;
}

// ---- dialling ----

asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> QuicEndpoint::connect(NodeAddr addr,
                                                                                              std::string alpn) {
  if (alpn.empty() || alpn.size() > 255) co_return std::unexpected(ConnectError(ConnectError::InvalidAlpn{alpn}));
  auto self_ptr = self();
  std::vector<SocketAddr> candidates;
  std::vector<std::shared_ptr<QuicConn>> attempts;
  {
    std::lock_guard g(mu);
    if (closed_locked()) co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
    auto add = [&](const SocketAddr& a) {
      if (socket_for(a) == nullptr || a.address().is_unspecified() || a.port() == 0) return;
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    };
    for (const auto& a : addr.direct_addrs()) add(a);
    auto it_known = remote_addrs_locked(addr.node_id);
    for (const auto& a : it_known) add(a);
  }
  if (candidates.empty()) {
    co_return std::unexpected(ConnectError(ConnectError::NoAddress{addr.node_id, !addr.relay_urls().empty()}));
  }
  std::size_t next = 0;
  auto next_at = std::chrono::steady_clock::now();
  asio::steady_timer stagger(ex_);
  auto give_up_all = [&] {
    for (auto& a : attempts) {
      if (!a->is_closed()) a->do_close(0, "");
    }
  };
  for (;;) {
    {
      std::lock_guard g(mu);
      if (closed_locked()) co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
      const auto now = std::chrono::steady_clock::now();
      if (next < candidates.size() && now >= next_at) {
        const SocketAddr& a = candidates[next++];
        auto c = std::make_shared<QuicConn>(self_ptr, true, *socket_for(a), SockAddr::from(a));
        if (c->init_client(addr.node_id, alpn)) {
          conns_[c.get()] = c;
          attempts.push_back(c);
          mark_dirty(c.get());
        } else {
          for (const auto& k : c->cids_) cids_.erase(k);
        }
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
      for (auto& a : attempts) {
        if (a->state() == QuicConn::State::open) {
          for (auto& other : attempts) {
            if (other != a && !other->is_closed()) other->do_close(0, "");
          }
          co_return std::shared_ptr<ConnCore>(a);
        }
      }
      const bool all_started = next >= candidates.size();
      const bool all_failed = std::all_of(attempts.begin(), attempts.end(), [](auto& a) { return a->is_closed(); });
      if (!all_started && all_failed) next_at = now;  // no need to wait for the stagger
      if (all_started && all_failed) {
        std::optional<ConnectionError> best;
        for (auto& a : attempts) {
          const auto& e = *a->closed_reason_locked();
          if (!best || error_rank(e) < error_rank(*best)) best = e;
        }
        if (!best) best = ConnectionError(ConnectionError::HandshakeFailed{"the connection could not be set up"});
        co_return std::unexpected(ConnectError(ConnectError::Connection{*best}));
      }
    }
    const bool ok = co_await park_unless(self_ptr, mu, handshakes_, [&] {
      if (closed_locked()) return true;
      for (auto& a : attempts) {
        if (a->state() != QuicConn::State::handshaking) return true;
      }
      return next < candidates.size() && std::chrono::steady_clock::now() >= next_at;
    });
    if (!ok) {
      std::lock_guard g(mu);
      give_up_all();
      co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
    }
  }
}

// ---- closing ----

void QuicEndpoint::close() {
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns;
  {
    std::lock_guard g(mu);
    if (closed_locked()) return;
    for (auto& [c, sp] : conns_) c->abandon();
    conns = std::move(conns_);
    conns_.clear();
    cids_.clear();
    dirty_.clear();
    mark_closed();
    std::error_code ec;
    for (auto& s : socks_) s->socket().close(ec);
    addr_timer_.cancel();
  }
  // `conns` is released here, outside the lock.
}

}  // namespace platform::net::detail

#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/net/punch.hpp"
#include "platform/net/quic.hpp"

namespace platform::net::detail {

namespace {

constexpr std::string_view log_target = "platform::net::endpoint";
constexpr std::size_t cid_len = 18;           // every connection id we issue has this length
constexpr std::size_t max_pkts_per_flush = 64;  // also the kernel's limit of segments per send
constexpr std::size_t gso_max_bytes = 65000;    // one batched send must fit in 64 KiB
constexpr std::uint64_t alert_no_application_protocol = 120;
constexpr int max_flush_rounds = 4;  // bounds the time one flush holds the lock
// A 256 KiB blob's answer (its size header and tree add about 1 KiB) ends in one turn:
// with turns of exactly 256 KiB its last packet waited a whole round of the other streams.
constexpr std::uint64_t send_turn_bytes = 320 * 1024;
constexpr std::size_t max_spare_buffers = 8;  // of a connection's written batches, kept for reuse
constexpr std::size_t max_inbox_bytes = 4u << 20;  // datagrams handed over, waiting for a worker
constexpr int max_inbox_rounds = 4;  // inbox runs, each with its flush, before other work has a turn
constexpr std::size_t max_paths = 8;  // of one connection: its relay path and the direct ones probes found
// Hole punching: a round probes the peer's candidates this often for this long, then waits,
// longer after each round that found nothing.
constexpr auto probe_every = std::chrono::milliseconds(100);
constexpr auto candidates_every = std::chrono::milliseconds(1000);
constexpr auto round_length = std::chrono::seconds(10);
constexpr auto shortest_round_gap = std::chrono::seconds(15);
constexpr auto longest_round_gap = std::chrono::seconds(300);
// A direct path that has not been heard from for this long while an answer is due is given
// up for the relay path (at least; four round trips when these are longer).
constexpr auto direct_silence = std::chrono::milliseconds(1500);
constexpr auto direct_keep_alive = std::chrono::milliseconds(500);
constexpr auto direct_watch_every = std::chrono::milliseconds(250);
constexpr auto quick_rounds_for = std::chrono::seconds(180);
constexpr auto first_datagram_every = std::chrono::seconds(1);

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t ns(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1'000'000ull; }

bool is_key_alert(std::uint64_t alert) {
  // bad_certificate, unsupported_certificate, certificate_revoked, certificate_expired,
  // certificate_unknown, decrypt_error (a key proof that fails)
  return alert == 42 || alert == 43 || alert == 44 || alert == 45 || alert == 46 || alert == 51;
}

std::string alert_text(std::uint64_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : std::string());
}

std::atomic<std::uint64_t> conn_serials{0};

}  // namespace

QuicConn::QuicConn(std::shared_ptr<QuicEndpoint> ep, bool client, UdpSocket& sock, const SockAddr& remote)
    : ConnCore(conn_mu, ep, client), ep_(std::move(ep)),
      resend_timer_(ep_->executor()), serial_(conn_serials.fetch_add(1, std::memory_order_relaxed)),
      ex_(ep_->conn_executor()), timer_(ex_), timer2_(ex_), stop_timer_(ex_), punch_timer_(ex_) {
  auto first = std::make_unique<ConnPath>();
  first->sock = &sock;
  first->remote = remote;
  first->announced = true;  // the connection opens on it
  cur_.store(first.get(), std::memory_order_release);
  paths_.push_back(std::move(first));
  send_buffer_limit_ = ep_->config().send_buffer;
  // Well under half of the smallest window: the peer learns of freed room long
  // before it runs out, as it would if every read announced it.
  room_announce_bytes_ = std::min<std::uint64_t>(
      {64 * 1024, ep_->config().stream_receive_window / 4, ep_->config().receive_window / 4});
  // Room is handed to the library in batches, not at every read: a reader then takes what
  // arrived without the connection's lock most of the time. An eighth of the smallest
  // window at most stays behind per stream, and of the connection's window for all streams
  // together; the rest goes with the next flush, which follows every batch of packets.
  credit_batch_ =
      std::max<std::uint64_t>(1, std::min(ep_->config().stream_receive_window, ep_->config().receive_window) / 8);
  credit_conn_batch_ = static_cast<std::int64_t>(std::max<std::uint64_t>(1, ep_->config().receive_window / 8));
}

QuicConn::~QuicConn() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

bool QuicConn::init_client(const NodeId& expected, const std::string& alpn) {
  expected_peer_ = expected;
  wanted_alpn_ = alpn;
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = cid_len;
  randombytes_buf(dcid.data, cid_len);
  randombytes_buf(scid.data, cid_len);
  tag_.emplace();
  std::memcpy(tag_->data(), dcid.data, cid_len);
  if (!init_common(&dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1)) return false;
  return init_tls({alpn});
}

bool QuicConn::init_server(const ngtcp2_pkt_hd& hd, const std::vector<std::string>& alpns) {
  ngtcp2_cid scid;
  scid.datalen = cid_len;
  randombytes_buf(scid.data, cid_len);
  if (hd.dcid.datalen == punch::tag_len) {
    tag_.emplace();
    std::memcpy(tag_->data(), hd.dcid.data, punch::tag_len);
  }
  if (!init_common(&hd.scid, &scid, &hd.dcid, hd.version)) return false;
  if (!init_tls(alpns)) return false;
  // The client keeps using its random first destination id until it learns ours.
  ep_->register_cid(hd.dcid.data, hd.dcid.datalen, this);
  return true;
}

ngtcp2_path QuicConn::path_of(ConnPath& p) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(p.sock->local().sa()));
  path.local.addrlen = p.sock->local().len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(p.remote.sa());
  path.remote.addrlen = p.remote.len;
  return path;
}

ngtcp2_path QuicConn::current_path() { return path_of(*cur_.load(std::memory_order_relaxed)); }

bool QuicConn::same_path(const ConnPath& p, const ngtcp2_path& np) {
  const auto& local = p.sock->local();
  return np.remote.addrlen == p.remote.len && np.local.addrlen == local.len &&
         std::memcmp(np.remote.addr, p.remote.sa(), p.remote.len) == 0 &&
         std::memcmp(np.local.addr, local.sa(), local.len) == 0;
}

QuicConn::ConnPath* QuicConn::find_path(const ngtcp2_path& np) {
  ConnPath* cur = cur_.load(std::memory_order_relaxed);
  if (same_path(*cur, np)) return cur;
  for (auto& p : paths_) {
    if (same_path(*p, np)) return p.get();
  }
  return nullptr;
}

QuicConn::ConnPath* QuicConn::path_for(UdpSocket& s, const SockAddr& from, RelayLink* relay) {
  ConnPath* cur = cur_.load(std::memory_order_relaxed);
  if (cur->sock == &s && cur->remote == from) return cur;
  for (auto& p : paths_) {
    if (p->sock == &s && p->remote == from) return p.get();
  }
  // Only an open connection takes another path: a handshake stays where it began.
  if (state_ != State::open || paths_.size() >= max_paths) return nullptr;
  auto p = std::make_unique<ConnPath>();
  p->id = paths_.size();
  p->sock = &s;
  p->remote = from;
  p->relay = relay;
  paths_.push_back(std::move(p));
  return paths_.back().get();
}

void QuicConn::sync_path() {
  if (conn_ == nullptr || state_ != State::open) return;
  const ngtcp2_path* np = ngtcp2_conn_get_path(conn_);
  ConnPath* cur = cur_.load(std::memory_order_relaxed);
  if (same_path(*cur, *np)) return;
  ConnPath* p = find_path(*np);
  if (p == nullptr) return;  // every path the library takes came through `path_for`
  cur_.store(p, std::memory_order_release);
  if (!p->announced) {
    p->announced = true;
    emit_path_event(PathOpened{path_info(*p)});
  }
  emit_path_event(PathSelected{p->id});
  const bool direct = p->relay == nullptr;
  LOG_INFO(log_target, direct ? "the connection goes direct" : "the connection goes through the relay",
           {{"peer", peer_ ? peer_->short_hex() : std::string()},
            {"path", direct ? socket_addr_text(p->remote.to_endpoint()) : p->relay->url().host()}});
  // On a direct path the dialling side pings often: a path that went silent is then seen
  // soon, and the connection goes back to the relay.
  if (is_client() && relay_path() != nullptr) {
    // The punched address is dialled directly next time (a new connection after a cut).
    if (direct && peer_) ep_->learn_peer(*peer_, p->remote.to_endpoint());
    const auto& cfg = ep_->config();
    const auto keep = direct ? std::optional(direct_keep_alive) : cfg.keep_alive;
    ngtcp2_conn_set_keep_alive_timeout(conn_, keep ? ns(*keep) : UINT64_MAX);
  }
  if (punching_) arm_punch(direct ? direct_watch_every : std::chrono::milliseconds(0));
}

bool QuicConn::init_common(const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid,
                           std::uint32_t version) {
  ngtcp2_path path = current_path();

  ngtcp2_callbacks cb{};
  if (is_client()) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.path_validation = cb_path_validation;

  const auto& cfg = ep_->config();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = cfg.max_receive_window;
  s.max_stream_window = cfg.max_stream_receive_window;
  s.handshake_timeout = ns(cfg.handshake_timeout);

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = 64 * 1024;  // refused streams get little room
  p.initial_max_data = cfg.receive_window;
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  p.max_idle_timeout = ns(cfg.idle_timeout);
  p.active_connection_id_limit = 4;
  // A connection that began through a relay moves onto a direct path once one is found.
  p.disable_active_migration = 0;

  int rv;
  if (!is_client()) {
    p.original_dcid = *odcid;
    p.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep_->static_secret().data(),
                                                 ep_->static_secret().size(), scid);
    rv = ngtcp2_conn_server_new(&conn_, dcid, scid, &path, version, &cb, &s, &p, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, dcid, scid, &path, version, &cb, &s, &p, nullptr, this);
  }
  if (rv != 0) {
    conn_ = nullptr;
    return false;
  }
  if (cfg.keep_alive) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(*cfg.keep_alive));
  ep_->register_cid(scid->data, scid->datalen, this);
  return true;
}

bool QuicConn::init_tls(const std::vector<std::string>& alpns) {
  conn_ref_.get_conn = cb_get_conn;
  conn_ref_.user_data = this;
  auto s = new_tls_session(ep_->tls(), !is_client(), alpns, &conn_ref_, cb_verify_peer);
  if (!s) return false;
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

// ---- TLS and handshake ----

int QuicConn::cb_verify_peer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  auto key = tls_peer_key(s);
  if (!key) {
    c->verify_error_ = key.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_ = *key;
  if (c->expected_peer_ && *key != *c->expected_peer_) {
    c->key_mismatch_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Over a relay, the answers go to the key the relay checked: the handshake must prove it.
  if (c->relay_ != nullptr && *key != *c->relay_peer_) {
    c->verify_error_ = "the key is not the one the relay delivered from";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_conn* QuicConn::cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

int QuicConn::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  static_cast<QuicConn*>(ud)->on_handshake_completed();
  return 0;
}

void QuicConn::on_handshake_completed() {
  if (!peer_) {  // the key check must have run and passed
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, 42, nullptr, 0);
    pending_fail_.emplace(PendingFail{e, ConnectionError(ConnectionError::HandshakeFailed{"the peer proved no key"})});
    return;
  }
  std::string alpn = tls_selected_alpn(tls_);
  if (alpn.empty() || (is_client() && alpn != wanted_alpn_)) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert_no_application_protocol, nullptr, 0);
    pending_fail_.emplace(PendingFail{e, ConnectionError(ConnectionError::ProtocolNotOffered{
                                             is_client() ? wanted_alpn_ : alpn})});
    return;
  }
  set_identity(*peer_, std::move(alpn));
  if (handshake_counted_) {
    handshake_counted_ = false;
    ep_->handshake_settled();
  }
  state_ = State::open;
  if (relay_ == nullptr) ep_->learn_peer(*peer_, remote().to_endpoint());
  if (relay_ != nullptr) {
    start_punch();
  } else if (fallback_ != nullptr) {
    add_relay_path(*fallback_, *peer_);
  }
  if (is_client()) {
    ep_->handshake_done();
  } else if (!ep_->accept_connection(std::static_pointer_cast<QuicConn>(shared_from_this()))) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_transport_error(&e, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    pending_fail_.emplace(PendingFail{e, ConnectionError(ConnectionError::LocallyClosed{})});
  }
}

// ---- packets in ----

void QuicConn::on_datagram(const std::uint8_t* data, std::size_t len, UdpSocket& sock, const SockAddr& from,
                           RelayLink* relay) {
  if (relay != nullptr) {
    // Only the peer's own packets: the relay vouches for the key each came from.
    const auto& key = relay_peer_ ? relay_peer_ : peer_;
    if (!key || !(from == RelayLink::peer_addr(*key))) return;
    // A connection that began direct, which the peer moved onto a relay.
    if (!relay_peer_) add_relay_path(*relay, *peer_);
  }
  ConnPath* path = path_for(sock, from, relay);
  if (path == nullptr) return;
  rx_bytes_ += len;
  path->rx += len;
  path->last_rx = std::chrono::steady_clock::now();
  switch (state_) {
    case State::handshaking:
    case State::open:
      break;
    case State::closing:
      // Answer with the close again, less and less often.
      ++pkts_in_closing_;
      if (!close_pkt_.empty() && (pkts_in_closing_ & (pkts_in_closing_ - 1)) == 0) {
        send_out(close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
      }
      return;
    default:
      return;
  }
  ngtcp2_path np = path_of(*path);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &np, &pi, data, len, now_ns());
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  sync_path();
  for (auto sid : std::exchange(refuse_, {})) ngtcp2_conn_shutdown_stream_read(conn_, sid, 0);
  if (pending_fail_) {
    auto f = std::move(*pending_fail_);
    pending_fail_.reset();
    start_closing(f.ccerr, std::move(f.why));
    return;
  }
  mark_dirty();
}

ConnectionError QuicConn::peer_close_error() const {
  if (got_reset_) return ConnectionError::Reset{};
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  std::string reason;
  if (ce.reason != nullptr) reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return ConnectionError::ApplicationClosed{ce.error_code, std::move(reason)};
  }
  if (ce.error_code >= NGTCP2_CRYPTO_ERROR && ce.error_code <= (NGTCP2_CRYPTO_ERROR | 0xff)) {
    const std::uint64_t alert = ce.error_code & 0xff;
    if (alert == alert_no_application_protocol) return ConnectionError::ProtocolNotOffered{wanted_alpn_};
    if (is_key_alert(alert)) return ConnectionError::KeyRefused{};
    return ConnectionError::HandshakeFailed{"the peer ended the handshake with " + alert_text(alert)};
  }
  return ConnectionError::TransportClosed{ce.error_code, std::move(reason)};
}

ConnectionError QuicConn::local_tls_error() const {
  if (key_mismatch_) return ConnectionError::PeerKeyMismatch{*expected_peer_, peer_};
  if (!verify_error_.empty()) return ConnectionError::HandshakeFailed{verify_error_};
  const std::uint64_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert == alert_no_application_protocol) {
    return ConnectionError::ProtocolNotOffered{is_client() ? wanted_alpn_ : std::string()};
  }
  return ConnectionError::HandshakeFailed{alert_text(alert)};
}

void QuicConn::handle_liberr(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining(peer_close_error());
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(ConnectionError::TimedOut{});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(ConnectionError::HandshakeTimedOut{});
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(ConnectionError::ProtocolViolation{"a packet the connection cannot survive"});
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      terminate(ConnectionError::HandshakeFailed{"the peer speaks no QUIC version this device knows"});
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    start_closing(ccerr, local_tls_error());
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  start_closing(ccerr, ConnectionError::ProtocolViolation{ngtcp2_strerror(rv)});
}

// ---- closing ----

void QuicConn::finish_closed(ConnectionError why) {
  if (handshake_counted_) {
    handshake_counted_ = false;
    ep_->handshake_settled();
  }
  if (!is_closed() && state_ != State::handshaking) {
    for (const auto& p : paths_) {
      if (p->announced) emit_path_event(PathEnded{path_info(*p)});
    }
  }
  punch_timer_.cancel();
  if (punching_) {
    punching_ = false;
    ep_->unregister_punch_token(own_token_, this);
  }
  if (!is_closed() && state_ == State::handshaking && !is_client()) {
    LOG_DEBUG(log_target, "an incoming handshake failed",
              {{"peer", socket_addr_text(remote().to_endpoint())}, {"error", why}});
  }
  set_closed(std::move(why));
  if (is_client()) ep_->handshake_done();
}

void QuicConn::start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError why) {
  if (state_ != State::open && state_ != State::handshaking) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_pkt_.resize(1500);
  const auto n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_pkt_.data(), close_pkt_.size(), &ccerr, now_ns());
  if (n > 0) {
    close_pkt_.resize(static_cast<std::size_t>(n));
    tx_bytes_ += close_pkt_.size();
    send_written();  // what was written before the close goes first
    send_out(close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
  } else {
    close_pkt_.clear();
  }
  finish_closed(std::move(why));
  state_ = State::closing;
  wait_out_closing_period();
}

void QuicConn::enter_draining(ConnectionError why) {
  if (state_ != State::open && state_ != State::handshaking) return;
  finish_closed(std::move(why));
  state_ = State::draining;
  wait_out_closing_period();
}

void QuicConn::wait_out_closing_period() {
  // Three probe timeouts, then the connection is forgotten.
  for (std::size_t i = 0; i < armed_.size(); ++i) {
    armed_[i] = UINT64_MAX;
    ++armed_gen_[i];
  }
  timer2_.cancel();
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([w = std::weak_ptr<QuicConn>(std::static_pointer_cast<QuicConn>(shared_from_this()))](
                        const std::error_code& ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    std::lock_guard g(c->mu());
    c->terminate(ConnectionError::LocallyClosed{});
  });
}

void QuicConn::terminate(ConnectionError why) {
  if (state_ == State::gone) return;
  if (state_ == State::open || state_ == State::handshaking) finish_closed(std::move(why));
  state_ = State::gone;
  timer_.cancel();
  timer2_.cancel();
  punch_timer_.cancel();
  resend_timer_.cancel();
  dirty_ = false;
  ep_->remove_connection(this);
}

void QuicConn::abandon() {
  if (state_ == State::open || state_ == State::handshaking) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[1500];
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
    send_written();  // what was written before the close goes first
    if (n > 0) send_out(buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    finish_closed(ConnectionError::EndpointClosed{});
  }
  state_ = State::gone;
  timer_.cancel();
  timer2_.cancel();
}

void QuicConn::do_close(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 1000));
  start_closing(ccerr, ConnectionError::LocallyClosed{});
}

// ---- timers ----

void QuicConn::arm_resend() {
  resend_timer_.expires_after(first_datagram_every);
  resend_timer_.async_wait([w = std::weak_ptr<QuicConn>(std::static_pointer_cast<QuicConn>(shared_from_this()))](
                               const std::error_code& ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    std::lock_guard g(c->mu());
    // Only while nothing came back: the library resends on its own once the peer is heard.
    if (c->state_ != State::handshaking || c->rx_bytes_ != 0) {
      c->first_datagram_.clear();
      return;
    }
    c->send_out(c->first_datagram_.data(), c->first_datagram_.size(), c->first_datagram_.size());
    c->arm_resend();
  });
}

void QuicConn::update_timer() {
  if (state_ != State::open && state_ != State::handshaking) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // Re-arming costs a system call; a timer set for earlier than needed just fires, finds
  // nothing due, and is set again. So only ever move it earlier.
  if (expiry >= std::min(armed_[0], armed_[1])) return;
  // A free timer takes it; with both waiting, the later one moves.
  std::size_t slot = 0;
  if (armed_[0] != UINT64_MAX) slot = armed_[1] == UINT64_MAX || armed_[1] > armed_[0] ? 1 : 0;
  arm_timer(slot, expiry);
}

void QuicConn::arm_timer(std::size_t slot, std::uint64_t expiry) {
  armed_[slot] = expiry;
  const std::uint64_t gen = ++armed_gen_[slot];
  const std::uint64_t now = now_ns();
  asio::steady_timer& t = slot == 0 ? timer_ : timer2_;
  t.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  t.async_wait([w = std::weak_ptr<QuicConn>(std::static_pointer_cast<QuicConn>(shared_from_this())), slot,
                gen](const std::error_code& ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    {
      std::lock_guard g(c->mu());
      // A wait that was replaced after it fired leaves the newer one counted.
      if (c->armed_gen_[slot] == gen) c->armed_[slot] = UINT64_MAX;
      c->on_timer();
    }
    c->send_written();
  });
}

void QuicConn::on_timer() {
  if (state_ != State::open && state_ != State::handshaking) return;
  const std::uint64_t now = now_ns();
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      handle_liberr(rv);
      return;
    }
  }
  flush();
}

// ---- packets out ----

void QuicConn::mark_dirty() {
  if (dirty_) return;
  dirty_ = true;
  if (receiving_ || in_flush_) return;
  post_flush();
}

void QuicConn::post_flush() {
  if (flush_posted_) return;
  flush_posted_ = true;
  // Deferred: asked for from one of the connection's workers, the flush runs on that
  // worker once its current handler is done instead of waking another one for it.
  asio::defer(ex_, [c = std::static_pointer_cast<QuicConn>(shared_from_this())] {
    {
      std::lock_guard g(c->mu());
      c->flush_posted_ = false;
      c->flush_now();
    }
    c->send_written();
  });
}

void QuicConn::announce_room() {
  if (receiving_ || in_flush_ || flush_posted_ || !sendq_.empty()) {
    mark_dirty();
    return;
  }
  flush_now();
  send_written();
}

void QuicConn::flush_now() {
  if (in_flush_) {
    dirty_ = true;
    return;
  }
  in_flush_ = true;
  dirty_ = true;
  while (dirty_) {
    dirty_ = false;
    flush();
  }
  in_flush_ = false;
  if (std::exchange(write_more_, false)) post_flush();
}

void QuicConn::end_receive(std::vector<std::shared_ptr<ParkedOp>>& wakes) {
  receiving_ = false;
  if (dirty_) flush_now();
  for (auto& st : std::exchange(deferred_wakes_, {})) st->take_deferred_wakes(wakes);
}

bool QuicConn::inbox_pending() {
  std::lock_guard g(in_mu_);
  return in_pending_;
}

bool QuicConn::push_inbox(const std::uint8_t* data, std::size_t len, UdpSocket& s, const SockAddr& from,
                          RelayLink* relay) {
  std::lock_guard g(in_mu_);
  // A connection whose worker falls this far behind loses datagrams, as a full socket would.
  if (in_bytes_.size() + len > max_inbox_bytes) return false;
  in_bytes_.insert(in_bytes_.end(), data, data + len);
  in_lens_.push_back(static_cast<std::uint32_t>(len));
  in_froms_.push_back(InFrom{&s, from, relay});
  return !std::exchange(in_pending_, true);
}

bool QuicConn::run_inbox() {
  for (int round = 0;; ++round) {
    {
      std::lock_guard in(in_mu_);
      if (in_lens_.empty()) {
        in_pending_ = false;
        return true;
      }
      if (round == max_inbox_rounds) return false;
      in_work_bytes_.swap(in_bytes_);
      in_work_lens_.swap(in_lens_);
      in_work_froms_.swap(in_froms_);
    }
    std::vector<std::shared_ptr<ParkedOp>> wakes;
    {
      std::lock_guard g(mu());
      begin_receive();
      const std::uint8_t* p = in_work_bytes_.data();
      for (std::size_t i = 0; i < in_work_lens_.size(); ++i) {
        const auto n = in_work_lens_[i];
        const auto& f = in_work_froms_[i];
        on_datagram(p, n, *f.sock, f.from, f.relay);
        p += n;
      }
      end_receive(wakes);
    }
    in_work_bytes_.clear();
    in_work_lens_.clear();
    in_work_froms_.clear();
    send_written();
    WaitQueue::wake_taken(wakes);
  }
}

void QuicConn::flush() {
  if (state_ != State::open && state_ != State::handshaking) return;
  hand_credit();
  unannounced_room_ = 0;
  // What falls due while writing (most often the pacing of what was just
  // written) is handled at once: a timer for a time already past costs a trip
  // through the event loop and two timer updates.
  bool more = false;
  for (int round = 0;; ++round) {
    more = write_loop();
    if (pending_fail_) {
      auto f = std::move(*pending_fail_);
      pending_fail_.reset();
      start_closing(f.ccerr, std::move(f.why));
      return;
    }
    if (state_ != State::open && state_ != State::handshaking) return;
    const std::uint64_t now = now_ns();
    if (round == max_flush_rounds || ngtcp2_conn_get_expiry(conn_) > now) break;
    if (const int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      handle_liberr(rv);
      return;
    }
  }
  sync_path();
  update_timer();
  // Stopped at the send quantum: the library lets pacing gaps this short pass, so the
  // rest goes out as soon as what waits for the lock (acknowledgements, most often) has
  // had its turn, not when the pacing timer fires.
  if (more) {
    if (in_flush_) {
      write_more_ = true;
    } else {
      post_flush();
    }
  }
}

bool QuicConn::write_loop() {
  if (sock().backlogged()) return false;  // the socket is full; the endpoint resumes us when it drains
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now_ns();
  const std::size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1, max_pkts_per_flush);
  // Each batch is written into a buffer of its own, handed to `send_written` whole.
  const std::size_t buf_size = gso_max_bytes + mtu;
  std::vector<std::uint8_t> buf;
  auto fresh_buffer = [&] {
    auto b = take_buffer();
    if (b.size() < buf_size) b.resize(buf_size);
    return b;
  };
  std::size_t off = 0, seg = 0, npkts = 0;
  bool at_quantum = false;
  bool stream_bytes = false;  // stream data went out in this run
  std::vector<std::int64_t> blocked;
  ConnPath* bpath = cur_.load(std::memory_order_relaxed);  // the path of the batch being written
  auto send_batch = [&](std::size_t len, std::size_t segsize) {
    tx_bytes_ += len;
    bpath->tx += len;
    queue_written(std::exchange(buf, {}), len, segsize, *bpath);
  };

  for (;;) {
    StreamCore* st = nullptr;
    while (!sendq_.empty()) {
      // Looked up once a packet without a reference of its own: the table holds the
      // stream while the library writes (it forgets none there).
      StreamCore* s = stream_at(sendq_.front());
      if (s != nullptr && s->wants_send()) {
        st = s;
        break;
      }
      queued_.erase(sendq_.front());
      sendq_.pop_front();
    }
    std::span<const std::uint8_t> spans[16];
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::size_t total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    bool with_fin = false;
    if (st != nullptr) {
      sid = st->id();
      nvec = st->unsent_spans(spans, 16);
      for (std::size_t i = 0; i < nvec; ++i) {
        vec[i].base = const_cast<std::uint8_t*>(spans[i].data());
        vec[i].len = spans[i].size();
        total += spans[i].size();
      }
      // FIN goes with the last bytes, or alone when everything is out.
      with_fin = st->fin_wanted() && total == st->unsent_bytes();
      if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (buf.empty()) buf = fresh_buffer();
    ngtcp2_ssize nd = -1;
    const auto nw =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data() + off, mtu, &nd, flags, sid, vec, nvec, ts);
    if (st != nullptr && nd >= 0) {
      const bool fin_out = with_fin && static_cast<std::size_t>(nd) == total;
      st->mark_sent(static_cast<std::size_t>(nd), fin_out);
      if (nd > 0) stream_bytes = true;
      // Streams take turns of `send_turn_bytes`: a stream's bytes arrive in runs its reader
      // takes in one wake, and short answers end one after another instead of all at once.
      if (sid != turn_sid_) {
        turn_sid_ = sid;
        turn_bytes_ = 0;
      }
      turn_bytes_ += static_cast<std::uint64_t>(nd);
      if (!st->wants_send()) {
        sendq_.pop_front();
        queued_.erase(sid);
        turn_sid_ = -1;
      } else if (turn_bytes_ >= send_turn_bytes) {
        sendq_.pop_front();
        sendq_.push_back(sid);
        turn_sid_ = -1;
      }
    }
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;  // the packet has room: add the next stream
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {  // flow control; tried again when credit comes
        sendq_.pop_front();
        queued_.erase(sid);
        blocked.push_back(sid);
        continue;
      }
      if (st != nullptr && (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        st->on_stopped();  // the peer stopped it; its code comes when the stream closes
        note_stop_pending(sid);
        continue;
      }
      if (off) send_batch(off, seg);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      handle_liberr(static_cast<int>(nw));
      return false;
    }
    if (nw == 0) break;  // congestion or pacing limit, or nothing more to send
    const auto n = static_cast<std::size_t>(nw);
    if (resend_first_ && first_datagram_.empty() && rx_bytes_ == 0) {
      first_datagram_.assign(buf.data() + off, buf.data() + off + n);
      arm_resend();
    }
    // A packet for another path (a path probe, most often) goes in a batch of its own.
    ConnPath* ppath = find_path(ps.path);
    if (ppath == nullptr) ppath = cur_.load(std::memory_order_relaxed);
    if (off == 0) {
      bpath = ppath;
      seg = n;
      off = n;
    } else if (ppath != bpath) {
      std::vector<std::uint8_t> next = fresh_buffer();
      std::memcpy(next.data(), buf.data() + off, n);
      send_batch(off, seg);
      buf = std::move(next);
      off = seg = n;
      bpath = ppath;
    } else if (n == seg && off + n <= gso_max_bytes) {
      off += n;
    } else if (n < seg && off + n <= gso_max_bytes) {  // a short packet ends a batch
      off += n;
      send_batch(off, seg);
      off = 0;
    } else {  // a larger packet, or the batch is full: send it and start anew with the packet
      std::vector<std::uint8_t> next = fresh_buffer();
      std::memcpy(next.data(), buf.data() + off, n);
      send_batch(off, seg);
      buf = std::move(next);
      off = seg = n;
    }
    if (++npkts >= max_pkts) {
      at_quantum = true;
      break;
    }
  }
  if (off) send_batch(off, seg);
  if (!buf.empty()) {
    std::lock_guard g(out_mu_);
    spare_.push_back(std::move(buf));
  }
  for (auto b : blocked) {
    if (queued_.insert(b).second) sendq_.push_back(b);
  }
  // Pacing spaces stream data. A run that wrote only control packets (a receiver's window
  // updates, most often) with no stream data waiting would set a pacing deadline a fraction
  // of a millisecond away, and its timer would wake a worker only to find nothing to send.
  if (stream_bytes || at_quantum || !sendq_.empty()) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return at_quantum;
}

std::vector<std::uint8_t> QuicConn::take_buffer() {
  std::lock_guard g(out_mu_);
  if (spare_.empty()) return {};
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void QuicConn::queue_written(std::vector<std::uint8_t>&& bytes, std::size_t len, std::size_t seg,
                             const ConnPath& p) {
  std::lock_guard g(out_mu_);
  written_.push_back(Written{std::move(bytes), len, seg, p.sock, p.remote, p.relay});
}

void QuicConn::send_written() {
  std::lock_guard order(send_order_);
  std::vector<Written> out;
  {
    std::lock_guard g(out_mu_);
    if (written_.empty()) return;
    out.swap(written_);
  }
  send_batches(out);
}

void QuicConn::send_out(const std::uint8_t* p, std::size_t len, std::size_t seg) {
  const ConnPath& path = *cur_.load(std::memory_order_relaxed);
  if (path.relay != nullptr) {
    path.relay->send(*relay_peer_, p, len, seg);
  } else {
    path.sock->send(path.remote, p, len, seg);
  }
}

void QuicConn::send_batches(std::vector<Written>& out) {
  UdpSocket* waiting = nullptr;
  for (const auto& w : out) {
    if (w.relay != nullptr) {
      // A relay never makes us wait: what finds no room is lost, as on a full network.
      w.relay->send(*relay_peer_, w.bytes.data(), w.len, w.seg);
      continue;
    }
    UdpSocket& sock = *w.sock;
    auto send = [&](const std::uint8_t* p, std::size_t len, std::size_t seg) {
      // A full socket keeps a copy of each send in order; it is written out when it drains.
      if (!sock.send(w.to, p, len, seg) && waiting != &sock) {
        waiting = &sock;
        ep_->wait_writable(sock);
      }
    };
    if (sock.gso() || w.len <= w.seg) {
      send(w.bytes.data(), w.len, w.seg);
      continue;
    }
    for (std::size_t at = 0; at < w.len; at += w.seg) {
      const std::size_t n = std::min(w.seg, w.len - at);
      send(w.bytes.data() + at, n, n);
    }
  }
  std::lock_guard g(out_mu_);
  for (auto& w : out) {
    if (spare_.size() >= max_spare_buffers) break;
    spare_.push_back(std::move(w.bytes));
  }
}

void QuicConn::note_stop_pending(std::int64_t sid) {
  stop_waiting_.push_back(sid);
  if (stop_timer_armed_) return;
  stop_timer_armed_ = true;
  const auto wait = std::max<std::uint64_t>(3 * ngtcp2_conn_get_pto(conn_), 20'000'000);
  stop_timer_.expires_after(std::chrono::nanoseconds(wait));
  stop_timer_.async_wait([w = std::weak_ptr<QuicConn>(std::static_pointer_cast<QuicConn>(shared_from_this()))](
                             const std::error_code&) {
    auto c = w.lock();
    if (!c) return;
    std::lock_guard g(c->mu());
    c->stop_timer_armed_ = false;
    for (auto id : std::exchange(c->stop_waiting_, {})) {
      if (auto st = c->find_stream(id)) st->on_stop_settled();
    }
  });
}

// ---- ConnCore hooks ----

void QuicConn::stream_send_ready(StreamCore& s) {
  if (queued_.insert(s.id()).second) sendq_.push_back(s.id());
  mark_dirty();
}

void QuicConn::hand_credit() {
  if (credit_total_.load(std::memory_order_relaxed) <= 0 || state_ != State::open) return;
  for (auto& [id, s] : streams_) {
    if (const std::uint64_t n = s->take_credit()) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
    }
  }
}

void QuicConn::stream_consumed(StreamCore& s, std::size_t n) {
  if (state_ != State::open) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  if (credit_total_.load(std::memory_order_relaxed) >= credit_conn_batch_) hand_credit();
  // The room is announced by the next flush. A reader taking item by item
  // would otherwise cost a flush per item, so one is asked for only once the
  // reader has caught up (it will wait for the peer) or enough has been taken;
  // on a receiving side that flush is most often done here, by the reader.
  unannounced_room_ += n;
  if (s.buffered() == 0 || unannounced_room_ >= room_announce_bytes_) announce_room();
}

void QuicConn::stream_reset(StreamCore& s, std::uint64_t code) {
  if (state_ != State::open) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id(), code);
  mark_dirty();
}

void QuicConn::stream_stop(StreamCore& s, std::uint64_t code, std::uint64_t discarded) {
  if (state_ != State::open) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s.id(), code);
  if (discarded) ngtcp2_conn_extend_max_offset(conn_, discarded);
  mark_dirty();
}

void QuicConn::stream_released(StreamCore& s) {
  if (is_closed()) {
    forget_stream(s.id());
    return;
  }
  maybe_forget(s, false);
}

void QuicConn::maybe_forget(StreamCore& s, bool in_library) {
  if (!s.transport_closed() || !s.send_released() || !s.recv_released()) return;
  const std::int64_t id = s.id();
  const bool remote = !ngtcp2_conn_is_local_stream(conn_, id);
  const bool bidi = s.is_bidi();
  if (const std::uint64_t n = s.take_credit(); n != 0 && state_ == State::open) ngtcp2_conn_extend_max_offset(conn_, n);
  forget_stream(id);  // `s` may be gone now
  if (remote && bidi && state_ == State::open) {
    // Only now may the peer open another: a peer cannot pile up streams nobody reads.
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    if (in_library) {
      mark_dirty();
    } else {
      announce_room();
    }
  }
}

std::shared_ptr<StreamCore> QuicConn::try_open_stream(bool bidi) {
  if (state_ != State::open) return nullptr;
  std::int64_t sid = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr);
  if (rv != 0) return nullptr;
  return add_stream(sid, true, bidi);
}

PathInfo QuicConn::path_info(const ConnPath& path) const {
  const bool selected = &path == cur_.load(std::memory_order_relaxed);
  PathInfo p{path.id, path.remote.to_endpoint(), PathKind::direct, selected && state_ == State::open,
             path.rx,  path.tx,                   std::nullopt};
  if (path.relay != nullptr) {
    p.remote = path.relay->url();
    p.kind = PathKind::relay;
  }
  if (conn_ != nullptr && state_ == State::open && selected) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.smoothed_rtt > 0) p.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  }
  return p;
}

std::vector<PathInfo> QuicConn::snapshot_paths() const {
  if (state_ != State::open) return {};
  std::vector<PathInfo> out;
  for (const auto& p : paths_) {
    if (p->announced) out.push_back(path_info(*p));
  }
  return out;
}

// ---- hole punching ----

void QuicConn::start_punch() {
  // Only a connection whose both ends can probe: a UDP socket here, and a tag the peer knows.
  if (punching_ || !tag_ || relay_peer_ == std::nullopt || !ep_->config().hole_punching) return;
  if (ep_->socks_.empty()) return;
  punching_ = true;
  randombytes_buf(own_token_.data(), own_token_.size());
  ep_->register_punch_token(own_token_, this);
  budget_at_ = std::chrono::steady_clock::now();
  next_round_ = budget_at_;
  arm_punch(std::chrono::milliseconds(0));
}

void QuicConn::arm_punch(std::chrono::milliseconds after) {
  if (!punching_) return;
  const auto at = std::chrono::steady_clock::now() + after;
  // Only ever moved earlier; a tick re-arms for what it needs next.
  if (punch_armed_ && punch_timer_.expiry() <= at) return;
  punch_armed_ = true;
  punch_timer_.expires_at(at);
  punch_timer_.async_wait([w = std::weak_ptr<QuicConn>(std::static_pointer_cast<QuicConn>(shared_from_this()))](
                              const std::error_code& ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c) return;
    {
      std::lock_guard g(c->mu());
      c->punch_armed_ = false;
      c->punch_tick();
    }
    c->send_written();
  });
}

void QuicConn::punch_tick() {
  if (!punching_ || state_ != State::open) return;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  ConnPath& cur = *cur_.load(std::memory_order_relaxed);
  if (migrating_ && now - migrating_since_ > std::chrono::seconds(5)) migrating_ = false;
  if (cur.relay == nullptr) {
    // Direct: the dialling side watches the path and goes back to the relay when it falls silent.
    if (is_client()) {
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn_, &st);
      const auto silence = std::max<std::chrono::nanoseconds>(direct_silence, std::chrono::nanoseconds(4 * st.smoothed_rtt));
      const ConnPath* relay = relay_path();
      if (st.bytes_in_flight > 0 && now - cur.last_rx > silence && relay != nullptr && relay->relay->connected()) {
        fall_back_to_relay();
      }
    }
    arm_punch(direct_watch_every);
    return;
  }
  if (now >= next_round_ && now >= round_end_) {
    round_end_ = now + round_length;
    next_msg_ = now;
    round_gap_ = std::min<std::chrono::seconds>(std::max(round_gap_ * 2, shortest_round_gap), longest_round_gap);
    // A direct path lost a little while ago is looked for without pause: it comes back
    // at once with the network.
    if (now < quick_rounds_until_) round_gap_ = std::chrono::seconds(0);
    next_round_ = round_end_ + round_gap_;
  }
  if (now >= round_end_) {
    arm_punch(std::chrono::duration_cast<milliseconds>(next_round_ - now) + milliseconds(1));
    return;
  }
  if (now >= next_msg_) {
    send_candidates();
    next_msg_ = now + candidates_every;
  }
  if (peer_token_) {
    const auto probe = punch::encode_probe(punch::Kind::probe, *peer_token_);
    for (const auto& a : peer_cands_) {
      if (UdpSocket* s = ep_->udp_socket_for(a)) s->send(SockAddr::from(a), probe.data(), probe.size(), probe.size());
    }
  }
  arm_punch(probe_every);
}

void QuicConn::send_candidates() {
  const ConnPath* path = relay_path();
  if (path == nullptr || !path->relay->connected()) return;
  RelayLink* link = path->relay;
  punch::Candidates c{ep_->node_id(), *relay_peer_};
  c.tag = *tag_;
  c.seq = ++own_seq_;
  c.token = own_token_;
  c.addrs = ep_->punch_candidates();
  if (c.addrs.empty()) return;
  const auto msg = punch::encode_candidates(c, ep_->signing_key());
  link->send(*relay_peer_, msg.data(), msg.size(), msg.size());
}

void QuicConn::on_candidates(const std::vector<std::uint8_t>& msg, RelayLink& link, const NodeId& from) {
  if (state_ != State::open) return;
  // A connection that began direct: its peer looks for a direct path through a relay (it
  // fell back there, or is about to), so this side sends its own candidates and answers
  // probes from now on.
  if (!relay_peer_ && peer_ && *peer_ == from) add_relay_path(link, from);
  if (!punching_ || relay_peer_ != from) return;
  // A few at once, then one a second: each costs a signature check and starts probing.
  const auto now = std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(now - budget_at_).count();
  budget_at_ = now;
  msg_budget_ = std::min(4.0, msg_budget_ + secs);
  answer_budget_ = std::min(32.0, answer_budget_ + 32 * secs);
  if (msg_budget_ < 1) return;
  msg_budget_ -= 1;
  auto c = punch::decode_candidates(msg.data(), msg.size(), *relay_peer_, ep_->node_id());
  if (!c || c->tag != *tag_ || c->seq <= peer_seq_) return;
  peer_seq_ = c->seq;
  peer_token_ = c->token;
  peer_cands_.clear();
  for (const auto& a : c->addrs) {
    if (a.port() == 0 || a.address().is_unspecified() || a.address().is_multicast()) continue;
    if (ep_->udp_socket_for(a) == nullptr) continue;
    peer_cands_.push_back(a);
  }
  // The peer is probing now: so does this side, at once.
  if (cur_.load(std::memory_order_relaxed)->relay != nullptr && now >= round_end_) {
    next_round_ = now;
    arm_punch(std::chrono::milliseconds(0));
  }
}

void QuicConn::on_probe(punch::Kind kind, UdpSocket& s, const SockAddr& from) {
  if (!punching_ || state_ != State::open) return;
  const auto now = std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(now - budget_at_).count();
  budget_at_ = now;
  msg_budget_ = std::min(4.0, msg_budget_ + secs);
  answer_budget_ = std::min(32.0, answer_budget_ + 32 * secs);
  if (kind == punch::Kind::probe && peer_token_ && answer_budget_ >= 1) {
    answer_budget_ -= 1;
    const auto answer = punch::encode_probe(punch::Kind::answer, *peer_token_);
    s.send(from, answer.data(), answer.size(), answer.size());
  }
  // What came through both routers is a path: the dialling side moves onto it (once the
  // library has checked it answers).
  if (!is_client() || migrating_ || cur_.load(std::memory_order_relaxed)->relay == nullptr) return;
  if (ConnPath* p = path_for(s, from, nullptr)) begin_migration(*p);
}

void QuicConn::on_network_change() {
  if (!punching_ || state_ != State::open) return;
  const auto now = std::chrono::steady_clock::now();
  quick_rounds_until_ = now + quick_rounds_for;
  if (cur_.load(std::memory_order_relaxed)->relay == nullptr) return;
  round_end_ = {};
  next_round_ = now;
  arm_punch(std::chrono::milliseconds(0));
}

void QuicConn::begin_migration(ConnPath& p) {
  ngtcp2_path np = path_of(p);
  const int rv = ngtcp2_conn_initiate_migration(conn_, &np, now_ns());
  if (rv != 0) {
    LOG_DEBUG(log_target, "cannot move the connection", {{"error", std::string(ngtcp2_strerror(rv))}});
    return;
  }
  migrating_ = true;
  migrating_since_ = std::chrono::steady_clock::now();
  mark_dirty();
}

QuicConn::ConnPath* QuicConn::relay_path() {
  for (auto& p : paths_) {
    if (p->relay != nullptr) return p.get();
  }
  return nullptr;
}

void QuicConn::add_relay_path(RelayLink& link, const NodeId& peer) {
  if (state_ != State::open || relay_peer_ || paths_.size() >= max_paths) return;
  relay_peer_ = peer;
  auto p = std::make_unique<ConnPath>();
  p->id = paths_.size();
  p->sock = &link.sock();
  p->remote = RelayLink::peer_addr(peer);
  p->relay = &link;
  paths_.push_back(std::move(p));
  start_punch();
  // As on a punched path: the dialling side pings often, so that a silent path is seen soon.
  if (punching_ && is_client() && cur_.load(std::memory_order_relaxed)->relay == nullptr) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(direct_keep_alive));
  }
}

void QuicConn::fall_back_to_relay() {
  ConnPath& relay = *relay_path();
  ngtcp2_path np = path_of(relay);
  const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &np, now_ns());
  if (rv != 0) {
    LOG_DEBUG(log_target, "cannot go back to the relay", {{"error", std::string(ngtcp2_strerror(rv))}});
    return;
  }
  migrating_ = false;
  // Soon again: the direct path may well come back.
  round_gap_ = std::chrono::seconds(0);
  quick_rounds_until_ = std::chrono::steady_clock::now() + quick_rounds_for;
  next_round_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  round_end_ = {};
  sync_path();
  mark_dirty();
}

int QuicConn::cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                                 void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  if (c->is_client()) c->migrating_ = false;
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
    LOG_DEBUG(log_target, "a path did not answer", {});
  }
  return 0;
}

// ---- ngtcp2 callbacks ----

int QuicConn::cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  StreamCore* s = c->stream_at(sid);
  if (s && s->accepts_data()) {
    // Inside a receive batch the reader is woken once the batch is in, not
    // per frame: woken at once, it would only wait for the endpoint's lock.
    const bool defer = c->receiving_;
    const bool marked = s->wake_deferred_pending();
    s->on_data(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, defer);
    if (defer && !marked && s->wake_deferred_pending()) c->deferred_wakes_.push_back(s->shared_from_this());
  } else if (len) {
    // Nobody reads this stream: let the bytes count as read so the connection flows on.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  return 0;
}

int QuicConn::cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  if (ngtcp2_is_bidi_stream(sid)) {
    c->push_incoming(c->add_stream(sid, true, true));
  } else {
    c->refuse_.push_back(sid);  // one-way streams are not served; stopped once the packet is read
  }
  return 0;
}

int QuicConn::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud,
                              void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto s = c->find_stream(sid);
  if (s) {
    s->on_transport_closed((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? std::optional(code)
                                                                                  : std::nullopt);
    c->maybe_forget(*s, true);
  }
  return 0;
}

int QuicConn::cb_stream_reset(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud,
                              void*) {
  auto* c = static_cast<QuicConn*>(ud);
  if (auto* s = c->stream_at(sid)) {
    if (const auto dropped = s->on_peer_reset(code)) ngtcp2_conn_extend_max_offset(conn, dropped);
  }
  return 0;
}

int QuicConn::cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t len,
                                          void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  if (auto* s = c->stream_at(sid)) {
    const bool defer = c->receiving_;
    const bool marked = s->wake_deferred_pending();
    s->on_acked(off + len, defer);
    if (defer && !marked && s->wake_deferred_pending()) c->deferred_wakes_.push_back(s->shared_from_this());
  }
  return 0;
}

int QuicConn::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) {
  static_cast<QuicConn*>(ud)->mark_dirty();
  return 0;
}

int QuicConn::cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<QuicConn*>(ud)->wake_openers();
  return 0;
}

int QuicConn::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                       void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->static_secret().data(),
                                                   c->ep_->static_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->ep_->register_cid(cid->data, cid->datalen, c);
  return 0;
}

int QuicConn::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  static_cast<QuicConn*>(ud)->ep_->unregister_cid(cid->data, cid->datalen);
  return 0;
}

int QuicConn::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  static_cast<QuicConn*>(ud)->got_reset_ = true;
  return 0;
}

void QuicConn::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

}  // namespace platform::net::detail

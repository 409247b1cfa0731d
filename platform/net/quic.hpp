// The QUIC transport over UDP (internal): ngtcp2 connections with TLS from GnuTLS.
//
// `QuicEndpoint` owns the sockets and routes datagrams to connections by connection id.
// `QuicConn` is one connection's state machine: handshaking -> open -> closing / draining ->
// gone. Each connection has a mutex of its own, guarding it and its streams, so connections
// do their packet work side by side. The endpoint's mutex guards only the endpoint (routing,
// the connection table, accepting). Lock order: a connection's mutex, then the endpoint's,
// then a socket's send lock; never the other way. ngtcp2 callbacks only touch state and wake
// parked operations, never run user code.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/net/core.hpp"
#include "platform/net/endpoint_core.hpp"
#include "platform/net/options.hpp"
#include "platform/net/punch.hpp"
#include "platform/net/quic_tls.hpp"
#include "platform/net/relay_link.hpp"
#include "platform/net/udp.hpp"

namespace platform::net::detail {

class QuicConn;

class QuicEndpoint final : public EndpointCore {
 public:
  static std::expected<std::shared_ptr<QuicEndpoint>, BindError> bind(asio::any_io_executor ex,
                                                                      EndpointOptions opts);
  ~QuicEndpoint() override;

  asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> connect(NodeAddr addr,
                                                                                  std::string alpn) override;
  std::vector<SocketAddr> bound_sockets() const override;
  void close() override;

  std::shared_ptr<QuicEndpoint> self() { return std::static_pointer_cast<QuicEndpoint>(shared_from_this()); }

  // ---- used by QuicConn (its mutex held; each takes the endpoint's) ----
  const asio::any_io_executor& executor() const { return ex_; }
  // Where the next connection's packet work runs (its flushes, timers and inbox).
  asio::any_io_executor conn_executor();
  const TransportConfig& config() const { return cfg_; }
  const TlsIdentity& tls() const { return tls_; }
  const std::array<std::uint8_t, 32>& static_secret() const { return static_secret_; }
  void register_cid(const std::uint8_t* cid, std::size_t len, QuicConn* c);
  void unregister_cid(const std::uint8_t* cid, std::size_t len);
  void remove_connection(QuicConn* c);
  void wait_writable(UdpSocket& s);
  void handshake_done();     // a dialled handshake ended (either way)
  void handshake_settled();  // an accepted handshake no longer counts as in progress
  void learn_peer(const NodeId& id, const SocketAddr& a);
  bool accept_connection(std::shared_ptr<QuicConn> c);
  // ---- hole punching (used by QuicConn, its mutex held; each takes the endpoint's) ----
  // The addresses a peer behind another router may reach this endpoint at: the router's
  // mapped port, the outside address relays see, the interface addresses.
  std::vector<SocketAddr> punch_candidates();
  void register_punch_token(const punch::Token& t, QuicConn* c);
  void unregister_punch_token(const punch::Token& t, const QuicConn* c);
  const std::array<std::uint8_t, 64>& signing_key() const { return sign_sk_; }
  UdpSocket* udp_socket_for(const SocketAddr& remote) { return socket_for(remote); }

 private:
  QuicEndpoint(asio::any_io_executor ex, EndpointOptions opts, TlsIdentity tls);
  void start_read(UdpSocket& s);
  void on_readable(UdpSocket& s);
  // The connection a datagram is for (made when the datagram opens one); nullptr when the
  // datagram is answered here or dropped. Takes the endpoint's mutex.
  // `rv` and `vc` are what decoding its header gave.
  // `relay` and `from_id`: the datagram came through that relay from that key.
  std::shared_ptr<QuicConn> route(UdpSocket& s, const std::uint8_t* data, std::size_t len, const SockAddr& from,
                                  int rv, const ngtcp2_version_cid& vc, RelayLink* relay = nullptr,
                                  const NodeId* from_id = nullptr);
  // Answers a short-header packet for a connection id it does not know with a stateless reset.
  void send_stateless_reset(UdpSocket& s, const SockAddr& to, std::size_t len, const ngtcp2_version_cid& vc);
  void forget_cids(const QuicConn& c);
  // Serves connections with datagrams in their inbox, in turn, until none is left or this
  // thread has had a long enough turn (the rest is posted).
  void serve_ready();
  // Serves `c`'s inbox on the connection's own executor, again behind other work while
  // more keeps coming.
  static void serve_inbox(std::shared_ptr<QuicConn> c);
  void refresh_addrs();
  void schedule_addr_refresh();
  UdpSocket* socket_for(const SocketAddr& remote);

  // ---- relays (mu held unless said) ----
  // Starts a client of `url` (in `links_` at once); nullptr when the URL cannot be used.
  RelayLink* add_link(const RelayUrl& url, bool home);
  // The link of a relay a peer's address names, made when there is none yet and room for
  // it; nullptr with relays off.
  RelayLink* link_for(const RelayUrl& url);
  // A link's client was welcomed or lost its connection (no lock held).
  void on_relay_state(RelayLink& link, bool connected);
  // Hands what the relay delivers to the connections (no lock held).
  static asio::awaitable<void> read_relay(std::shared_ptr<QuicEndpoint> self, RelayLink* link);
  // The connection a relay reader's turn serves in line, under its lock, as `on_readable`
  // serves a socket's first one.
  struct InLine {
    std::shared_ptr<QuicConn> conn;
    std::unique_lock<std::mutex> held;
  };
  // Hands a relayed packet to `cur` in line, or queues it for its connection; `serve_ready`
  // then runs what was queued.
  void on_relayed(RelayLink& link, const NodeId& from, const std::uint8_t* data, std::size_t len, InLine& cur);
  // A hole-punching message through a relay, or a probe on a socket (no lock held but the
  // socket's reader's).
  void on_punch_relayed(RelayLink& link, const NodeId& from, const std::uint8_t* data, std::size_t len);
  void on_punch_udp(UdpSocket& s, const std::uint8_t* data, std::size_t len, const SockAddr& from);

  asio::any_io_executor ex_;
  // A connection's packet work runs on a pair of workers of its own, the pairs dealt out in
  // turn from the endpoint's: on one pair every peer's encryption and sending shared two
  // threads, however many peers were served. Only `ex_` off a runtime. Fixed once bound.
  std::vector<asio::any_io_executor> conn_exs_;
  std::atomic<std::size_t> next_conn_ex_{0};
  TransportConfig cfg_;
  TlsIdentity tls_;
  std::vector<std::unique_ptr<UdpSocket>> socks_;  // fixed once bound
  // Looked up by a view of each datagram's connection id, without a string made for it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, QuicConn*, CidHash, std::equal_to<>> cids_;
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns_;
  // Connections whose relayed datagrams wait in their inbox; the relay's reader serves
  // them once its batch is read. `ready_mu_` is a leaf.
  std::mutex ready_mu_;
  std::deque<std::shared_ptr<QuicConn>> ready_;
  std::array<std::uint8_t, 32> static_secret_{};
  std::size_t handshaking_ = 0;
  std::uint64_t handshake_events_ = 0;  // counts the ends of dialled handshakes
  WaitQueue handshakes_;                // woken whenever a dialled handshake ends
  asio::steady_timer addr_timer_;
  // The router's outside address of the IPv4 port while a mapping holds (guarded by mu);
  // the mapper itself is set once at bind and taken by close.
  std::optional<SocketAddr> outside_;
  std::unique_ptr<PortMapper> mapper_;
  void start_port_map();
  // The relays in use: those of the endpoint's list first, in its order, then those that
  // peers' addresses named. Only added to (under mu), never removed before the endpoint
  // goes; each link stays where it is.
  SecretKey key_;
  std::vector<std::unique_ptr<RelayLink>> links_;
  // The home relay: the first of the list that answered; kept while none answers, so that
  // links made meanwhile still name it.
  std::optional<RelayUrl> home_;
  std::set<TransportAddr> last_addrs_;  // the address set as last refreshed
  std::uint64_t relay_events_ = 0;  // counts the links' changes; wakes `handshakes_` too
  // Hole punching: the connections by the token their peer's probes carry (guarded by mu),
  // and the key that signs this endpoint's candidates.
  std::unordered_map<std::string, QuicConn*> punch_tokens_;
  std::array<std::uint8_t, 64> sign_sk_{};
  friend class QuicConn;
};

// The mutex of one connection, a base so that it exists before `ConnCore` takes it.
struct ConnMutex {
  std::mutex conn_mu;
};

class QuicConn final : private ConnMutex, public ConnCore {
 public:
  enum class State { handshaking, open, closing, draining, gone };

  QuicConn(std::shared_ptr<QuicEndpoint> ep, bool client, UdpSocket& sock, const SockAddr& remote);
  ~QuicConn() override;

  // The connection's path goes through `link` to `peer` (before `init_*`): the handshake
  // must prove `peer`'s key, and datagrams travel in the relay's frames.
  void via_relay(RelayLink& link, const NodeId& peer) {
    relay_ = &link;
    relay_peer_ = peer;
    paths_.front()->relay = &link;
  }
  RelayLink* relay() const { return relay_; }
  // A direct attempt to a peer that a relay also reaches (before `init_*`): once open, the
  // connection keeps a path through `link` to fall back on when the direct one goes silent.
  void relay_fallback(RelayLink& link) { fallback_ = &link; }
  // A direct attempt to an address a connection of the peer worked on (before `init_*`):
  // until the peer answers, its first datagram goes again every second, not only at the
  // library's growing intervals, so that a network back meanwhile is used at once.
  void resend_first_often() { resend_first_ = true; }
  // Client: the handshake must prove `expected`'s key; offers the one `alpn`.
  bool init_client(const NodeId& expected, const std::string& alpn);
  // Server: from the client's first Initial packet.
  bool init_server(const ngtcp2_pkt_hd& hd, const std::vector<std::string>& alpns);

  State state() const { return state_; }
  // The current path's socket and peer address (read without the connection's lock too).
  UdpSocket& sock() { return *cur_.load(std::memory_order_acquire)->sock; }
  const SockAddr& remote() const { return cur_.load(std::memory_order_acquire)->remote; }
  // Rises with every connection made in the process: tells which of two is older.
  std::uint64_t serial() const { return serial_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // A datagram that came on `s` from `from` (through `relay` when set).
  void on_datagram(const std::uint8_t* data, std::size_t len, UdpSocket& s, const SockAddr& from,
                   RelayLink* relay = nullptr);
  // Around a run of datagrams for this connection: what they make due is written, and the
  // readers they feed are woken, once, at the end.
  // The operations to wake are handed over; the caller wakes them once it has
  // released the connection's lock.
  void begin_receive() { receiving_ = true; }
  void end_receive(std::vector<std::shared_ptr<ParkedOp>>& wakes);
  // Datagrams the endpoint's reader hands over while it serves another connection in
  // line: they wait here, in arrival order, for `run_inbox`, so that several
  // connections' packet work runs side by side instead of on the reader in turn.
  // `inbox_pending` is true from the first datagram queued until `run_inbox` finds the
  // inbox empty; while it is, the reader must queue this connection's datagrams behind the
  // others. `push_inbox` gives true when the caller must see to `run_inbox` (none pending).
  bool inbox_pending();
  bool push_inbox(const std::uint8_t* data, std::size_t len, UdpSocket& s, const SockAddr& from,
                  RelayLink* relay = nullptr);
  // Serves the inbox a few runs; gives false when datagrams are still waiting (the inbox
  // stays pending and the caller serves it again later).
  bool run_inbox();
  // Writes what is due and re-arms the timer.
  void flush();
  // Asks for a flush: soon (posted), or at the end of the running receive or flush.
  void mark_dirty();
  // Flushes now, and again while the flush made more due.
  void flush_now();
  // Room given back to the peer (flow-control credit, a stream it may open) goes out with
  // the next flush. With nothing of ours waiting to be sent, that flush is done at once by
  // the caller: it writes a few control frames at most, and most often nothing (the library
  // announces room only once a good part of a window is taken), which costs far less than
  // waking a worker to find that out. Otherwise, and within a receive or a flush, as
  // `mark_dirty`. Never called from inside a library call (a callback).
  void announce_room();
  // Sends, in the order they were written, the datagrams flushes have written. Called once
  // the connection's lock is released: sending a batch costs about as much as writing it,
  // and the lock is what the connection's reading (the peer's acknowledgements) waits for.
  // It never takes the connection's lock, so a close may call it with the lock held.
  void send_written();
  // The endpoint is closing: send a close and forget the connection at once.
  void abandon();
  // Hole punching (mutex held): the peer's signed candidates came through the relay; a probe
  // or an answer came on `s` from `from`.
  // A connection that began direct takes the relay path the peer's message came over.
  void on_candidates(const std::vector<std::uint8_t>& msg, RelayLink& link, const NodeId& from);
  void on_probe(punch::Kind kind, UdpSocket& s, const SockAddr& from);
  // The machine's addresses changed: a relayed connection looks for a direct path again at once.
  void on_network_change();
  // The tag both ends know the connection by (its first destination id).
  const std::optional<punch::Tag>& punch_tag() const { return tag_; }
  const std::vector<std::string>& cids() const { return cids_; }
  bool has_cid(const std::uint8_t* cid, std::size_t len) const {  // mutex held
    return std::any_of(cids_.begin(), cids_.end(), [&](const std::string& k) {
      return k.size() == len && std::memcmp(k.data(), cid, len) == 0;
    });
  }

  // ConnCore
  void stream_send_ready(StreamCore& s) override;
  void stream_consumed(StreamCore& s, std::size_t n) override;
  void stream_reset(StreamCore& s, std::uint64_t code) override;
  void stream_stop(StreamCore& s, std::uint64_t code, std::uint64_t discarded) override;
  void stream_released(StreamCore& s) override;

 protected:
  std::shared_ptr<StreamCore> try_open_stream(bool bidi) override;
  void do_close(std::uint64_t code, std::string_view reason) override;
  std::vector<PathInfo> snapshot_paths() const override;

 private:
  // The socket's address and the peer's, as the library takes them (pointing into this).
  // One network path of the connection: a socket and a peer address, or a relay. Made as
  // datagrams arrive on it or a probe finds it; never removed before the connection goes.
  struct ConnPath {
    std::uint64_t id = 0;
    UdpSocket* sock = nullptr;
    SockAddr remote;
    RelayLink* relay = nullptr;  // set: through this relay to `relay_peer_`
    std::uint64_t rx = 0, tx = 0;
    std::chrono::steady_clock::time_point last_rx{};
    bool announced = false;  // its PathOpened was sent
  };
  static ngtcp2_path path_of(ConnPath& p);
  static bool same_path(const ConnPath& p, const ngtcp2_path& np);
  ConnPath* find_path(const ngtcp2_path& np);
  // The path of datagrams from `from` on `s`, made when there is none yet and room for it.
  ConnPath* path_for(UdpSocket& s, const SockAddr& from, RelayLink* relay);
  // Follows the library's current path (after it read, wrote or timed out).
  void sync_path();
  ngtcp2_path current_path();
  static int cb_path_validation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result res, void* ud);
  // ---- hole punching ----
  void start_punch();
  void punch_tick();
  void arm_punch(std::chrono::milliseconds after);
  void send_candidates();
  void begin_migration(ConnPath& p);
  void fall_back_to_relay();
  // The path through a relay to fall back on: the one the connection began on, or the one
  // given to a connection that began direct; nullptr when it has none.
  ConnPath* relay_path();
  // Gives an open connection that began direct its path through `link` to `peer` (its
  // peer), and looks for direct paths from then on as a relayed connection does.
  void add_relay_path(RelayLink& link, const NodeId& peer);
  bool init_common(const ngtcp2_cid* dcid, const ngtcp2_cid* scid, const ngtcp2_cid* odcid, std::uint32_t version);
  bool init_tls(const std::vector<std::string>& alpns);
  // Gives true when it stopped at the send quantum with more to write.
  bool write_loop();
  // A flush soon, on the executor, once (mutex held).
  void post_flush();
  void update_timer();
  void arm_timer(std::size_t slot, std::uint64_t expiry);
  void on_timer();
  void handle_liberr(int rv);
  void start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError why);
  void enter_draining(ConnectionError why);
  // Closing or draining: stays so for the closing period, then terminates.
  void wait_out_closing_period();
  void terminate(ConnectionError why);
  void finish_closed(ConnectionError why);
  ConnectionError peer_close_error() const;
  ConnectionError local_tls_error() const;
  void on_handshake_completed();
  // Hands the library the room readers freed that is still held back in batches.
  void hand_credit();
  // `in_library`: called back from inside a library call, which a flush must not enter.
  void maybe_forget(StreamCore& s, bool in_library);
  // A stream the peer stopped: its code arrives when the stream closes (after our reset is
  // acknowledged); writers wait for it a few probe timeouts at most.
  void note_stop_pending(std::int64_t sid);
  PathInfo path_info(const ConnPath& p) const;
  // Sends datagrams now, on the socket or through the relay.
  void send_out(const std::uint8_t* p, std::size_t len, std::size_t seg);

  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t off,
                                 const std::uint8_t* data, std::size_t len, void* ud, void* sud);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud,
                             void* sud);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t final_size, std::uint64_t code,
                             void* ud, void* sud);
  static int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t len,
                                         void* ud, void* sud);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t max_data, void* ud,
                                       void* sud);
  static int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t max_streams, void* ud);
  static int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                      void* ud);
  static int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset* sr, void* ud);
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int cb_verify_peer(gnutls_session_t s);
  static ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<QuicEndpoint> ep_;
  std::vector<std::unique_ptr<ConnPath>> paths_;
  std::atomic<ConnPath*> cur_{nullptr};
  RelayLink* relay_ = nullptr;  // set: the connection began through this relay to `relay_peer_`
  RelayLink* fallback_ = nullptr;  // set: a direct attempt given this relay's path once open
  bool resend_first_ = false;
  std::vector<std::uint8_t> first_datagram_;  // kept while `resend_first_` and no answer came
  asio::steady_timer resend_timer_;
  void arm_resend();
  // The peer's key on the paths through relays: set with the first such path.
  std::optional<NodeId> relay_peer_;
  std::uint64_t serial_;
  asio::any_io_executor ex_;  // the connection's packet work: flushes, timers, inbox
  State state_ = State::handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  // The library's deadlines wait on two timers: one that must be moved earlier while it
  // waits has its wait cancelled, and that cancelled wait's completion wakes a worker for
  // nothing, so an earlier deadline goes to the other timer while that one is free.
  // `armed_[i]` is what timer i waits for (UINT64_MAX: nothing); `armed_gen_[i]` tells its
  // current wait from one it replaced. The first also times the closing period.
  asio::steady_timer timer_;
  asio::steady_timer timer2_;
  std::array<std::uint64_t, 2> armed_{UINT64_MAX, UINT64_MAX};
  std::array<std::uint64_t, 2> armed_gen_{};
  asio::steady_timer stop_timer_;
  bool stop_timer_armed_ = false;
  std::vector<std::int64_t> stop_waiting_;
  std::optional<NodeId> expected_peer_;
  std::optional<NodeId> peer_;
  std::string verify_error_;
  bool key_mismatch_ = false;
  std::string wanted_alpn_;  // client: the one it offered
  bool dirty_ = false;
  bool in_flush_ = false;
  bool flush_posted_ = false;
  bool write_more_ = false;  // a flush stopped at the send quantum: the next is posted
  bool receiving_ = false;
  std::vector<std::shared_ptr<StreamCore>> deferred_wakes_;  // readers and writers to wake after a receive
  std::uint64_t unannounced_room_ = 0;  // bytes taken by readers since the last flush
  std::uint64_t room_announce_bytes_ = 0;
  bool handshake_counted_ = false;
  std::deque<std::int64_t> sendq_;
  std::int64_t turn_sid_ = -1;  // the stream at the front of `sendq_` in its turn
  std::uint64_t turn_bytes_ = 0;
  std::unordered_set<std::int64_t> queued_;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t pkts_in_closing_ = 0;
  // Written datagrams waiting for `send_written`: one send each, a batch of equal segments
  // where the socket batches them. `send_order_` keeps two senders from overtaking each
  // other; `out_mu_` guards the queue and the spare buffers (taken under the connection's
  // lock or `send_order_`, held for no more than a swap).
  struct Written {
    std::vector<std::uint8_t> bytes;
    std::size_t len;
    std::size_t seg;
    UdpSocket* sock;
    SockAddr to;
    RelayLink* relay;
  };
  std::vector<std::uint8_t> take_buffer();
  void queue_written(std::vector<std::uint8_t>&& bytes, std::size_t len, std::size_t seg, const ConnPath& p);
  void send_batches(std::vector<Written>& out);
  std::mutex send_order_;
  std::mutex out_mu_;
  std::vector<Written> written_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::string> cids_;
  // The inbox: `in_mu_` (a leaf) guards the queued datagrams, their lengths and
  // `in_pending_`; the `in_work_*` buffers belong to the one running `run_inbox`.
  std::mutex in_mu_;
  std::vector<std::uint8_t> in_bytes_, in_work_bytes_;
  std::vector<std::uint32_t> in_lens_, in_work_lens_;
  struct InFrom {
    UdpSocket* sock;
    SockAddr from;
    RelayLink* relay;
  };
  std::vector<InFrom> in_froms_, in_work_froms_;
  bool in_pending_ = false;
  std::uint64_t rx_bytes_ = 0, tx_bytes_ = 0;
  // A failure found inside an ngtcp2 callback, acted on once the library call returns.
  struct PendingFail {
    ngtcp2_connection_close_error ccerr;
    ConnectionError why;
  };
  std::optional<PendingFail> pending_fail_;
  bool got_reset_ = false;
  std::vector<std::int64_t> refuse_;  // one-way streams the peer opened, to be stopped
  // Hole punching, on a connection with a relay path: rounds of sending our candidates and
  // probing the peer's, until the dialling side has moved onto a direct path.
  std::optional<punch::Tag> tag_;
  bool punching_ = false;
  punch::Token own_token_{};
  std::optional<punch::Token> peer_token_;
  std::vector<SocketAddr> peer_cands_;
  std::uint64_t own_seq_ = 0, peer_seq_ = 0;
  std::chrono::steady_clock::time_point round_end_{}, next_round_{}, next_msg_{}, migrating_since_{};
  std::chrono::steady_clock::time_point quick_rounds_until_{};
  std::chrono::seconds round_gap_{0};
  bool migrating_ = false;
  // Bounds on what a peer makes this side do: candidate messages, probe answers.
  double msg_budget_ = 4, answer_budget_ = 32;
  std::chrono::steady_clock::time_point budget_at_{};
  asio::steady_timer punch_timer_;
  bool punch_armed_ = false;
  friend class QuicEndpoint;
};

}  // namespace platform::net::detail

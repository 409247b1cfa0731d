/*
 * Runs a whole network inside one process: endpoints find each other in a shared table, and a dial
 * creates two connection objects that point at each other. Bytes move synchronously, as a pump on
 * the sending side hands them straight to the peer's stream, limited by the reader's window and
 * altered by any fault attached to that stream. One network mutex guards all connections and
 * streams; where an endpoint's own mutex is needed as well, it is taken second. Relays and direct
 * paths are only records with byte counters, so switching between them never changes how data
 * travels.
 */
#include "platform/net/loopback.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/net/core.hpp"
#include "platform/net/endpoint_core.hpp"

namespace platform::net {

namespace detail {

class LoopEndpoint;
class LoopConn;

// The tables hold endpoints and connections weakly, so being listed here keeps nothing alive and
// every lookup must lock the pointer and cope with null.
class LoopNet : public std::enable_shared_from_this<LoopNet> {
 public:
  explicit LoopNet(asio::any_io_executor e) : ex(std::move(e)) {}

  // Guards every loopback connection and stream, and the tables below.
  std::mutex mu;
  asio::any_io_executor ex;
  std::unordered_map<NodeId, std::weak_ptr<LoopEndpoint>, NodeIdHash> endpoints;
  std::unordered_map<NodeId, std::vector<StreamFault>, NodeIdHash> faults;
  std::unordered_map<NodeId, RelayUrl, NodeIdHash> relays;
  std::unordered_set<NodeId, NodeIdHash> unreachable;
  std::unordered_map<NodeId, NodeId, NodeIdHash> aliases;
  std::unordered_map<std::uint64_t, std::weak_ptr<LoopConn>> conns;
  std::uint16_t next_port = 20000;

  // The fault for the next stream `ep` sends on under `alpn`, if any (mutex held).
  std::optional<StreamFault> take_fault(const NodeId& ep, const std::string& alpn) {
    auto it = faults.find(ep);
    if (it == faults.end()) return std::nullopt;
    auto& list = it->second;
    for (auto f = list.begin(); f != list.end(); ++f) {
      // A fault without an alpn fits every protocol. The earliest added match wins, and later ones
      // wait until it is used up.
      if (f->alpn && *f->alpn != alpn) continue;
      StreamFault out = *f;
      // With times = 2 the fault hits two streams and is then erased. A count of 0 is neither
      // lowered nor erased, so it applies to every matching stream until cleared.
      if (f->times == 1) {
        list.erase(f);
      } else if (f->times > 1) {
        --f->times;
      }
      return out;
    }
    return std::nullopt;
  }
};

class LoopEndpoint final : public EndpointCore {
 public:
  LoopEndpoint(std::shared_ptr<LoopNet> n, NodeId id, LoopbackOptions o)
      : EndpointCore(id, o.relay_mode, o.alpns), net(std::move(n)), opts(std::move(o)) {}

  asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> connect(NodeAddr addr,
                                                                                  std::string alpn) override;
  std::vector<SocketAddr> bound_sockets() const override {
    std::vector<SocketAddr> out;
    for (const auto& a : addrs) {
      if (a.ip()) out.push_back(*a.ip());
    }
    return out;
  }
  void close() override;

  // The address peers see this endpoint at.
  TransportAddr seen_at() const {
    for (const auto& a : addrs) {
      if (a.ip()) return a;
    }
    return TransportAddr(SocketAddr(asio::ip::address_v4::loopback(), 1));
  }
  void publish_addrs() {
    std::lock_guard g(mu);
    set_local_addrs(addrs);
  }
  bool accept_conn(std::shared_ptr<ConnCore> c) {
    std::lock_guard g(mu);
    return push_accepted(std::move(c));
  }
  void learn_peer(const NodeId& peer, const TransportAddr& at) {
    if (!at.ip()) return;
    std::lock_guard g(mu);
    note_peer(peer, *at.ip());
  }

  std::shared_ptr<LoopNet> net;
  LoopbackOptions opts;
  std::set<TransportAddr> addrs;
  std::vector<std::weak_ptr<LoopConn>> conns;  // guarded by net->mu
};

// Progress of one fault on one sending stream: `delivered` counts the bytes handed to the peer,
// and `fired` stops the fault from acting twice.
struct FaultState {
  StreamFault fault;
  std::uint64_t delivered = 0;
  bool fired = false;
};

class LoopConn final : public ConnCore {
 public:
  LoopConn(std::shared_ptr<LoopNet> n, const LoopEndpoint& ep, bool client, NodeId remote, std::string alpn)
      : ConnCore(n->mu, n, client),
        net_(std::move(n)),
        local_(ep.node_id()),
        window_(ep.opts.stream_window),
        max_bidi_(ep.opts.max_concurrent_bidi_streams) {
    set_identity(remote, std::move(alpn));
    // Ids follow QUIC numbering: bit 0 is set for streams the server opened, bit 1 for one-way
    // streams, and each kind advances by 4. A client therefore opens 0, 4, 8 both ways and 2, 6
    // one way. retire and peer_side decode these bits, so the start values and the step must stay
    // as they are.
    next_bidi_ = client ? 0 : 1;
    next_uni_ = client ? 2 : 3;
  }

  // Weak, because two strong pointers between the ends would keep both alive for good.
  std::weak_ptr<LoopConn> peer;
  std::optional<TransportAddr> peer_direct;  // where a direct path to the peer leads
  std::vector<PathInfo> paths_;
  std::uint64_t next_path_id = 0;

  // ---- hooks (mutex held) ----
  void stream_send_ready(StreamCore& s) override { pump(s); }

  // Reading here frees room in the window, so it is the peer's sending side of the same stream
  // that must be pumped again.
  void stream_consumed(StreamCore& s, std::size_t) override {
    if (auto p = peer.lock()) {
      if (auto theirs = p->find_stream(s.id())) p->pump(*theirs);
    }
  }

  void stream_reset(StreamCore& s, std::uint64_t code) override {
    // Unsent bytes are dropped first, since nothing may follow a reset. peer_side may create the
    // stream, so the peer learns of a reset even when no data came before it.
    s.swallow_unsent();
    if (auto p = peer.lock()) {
      if (auto theirs = p->peer_side(s.id(), true)) theirs->on_peer_reset(code);
    }
  }

  void stream_stop(StreamCore& s, std::uint64_t code, std::uint64_t) override {
    if (auto p = peer.lock()) {
      if (auto theirs = p->find_stream(s.id())) {
        theirs->on_peer_stop(code);
        theirs->swallow_unsent();
      }
    }
  }

  void stream_released(StreamCore& s) override {
    if (s.wants_send() && !is_closed()) {
      release_pending_.insert(s.id());  // let the rest go out first
      return;
    }
    retire(s.id());
  }

  void retire(std::int64_t id) {
    // A client's peer is the server, which opens odd ids. On the client, id 5 has bit 0 set and
    // bit 1 clear: opened by the peer, in both directions.
    const bool opened_by_peer = is_client() ? (id & 1) == 1 : (id & 1) == 0;
    const bool bidi = (id & 2) == 0;
    // Remembered for the life of the connection, so that late data from the peer does not bring
    // the stream back as a new one.
    retired_.insert(id);
    faults_.erase(id);
    forget_stream(id);
    // The opener's slot is given back when the accepting side retires the stream, not when the
    // opener does; waiting openers are then woken to try again.
    if (opened_by_peer && bidi) {
      if (auto p = peer.lock()) {
        if (p->local_bidi_open_ > 0) --p->local_bidi_open_;
        p->wake_openers();
      }
    }
  }

  // ---- ConnCore ----
  std::shared_ptr<StreamCore> try_open_stream(bool bidi) override {
    if (is_closed()) return nullptr;
    if (bidi) {
      auto p = peer.lock();
      // The limit is the one the peer set, and a peer that is gone allows none. With a limit of 2,
      // ids 0 and 4 open and the third attempt returns nullptr until the peer retires one. One-way
      // streams are not counted.
      const std::uint64_t limit = p ? p->max_bidi_ : 0;
      if (local_bidi_open_ >= limit) return nullptr;
      ++local_bidi_open_;
    }
    const std::int64_t id = bidi ? next_bidi_ : next_uni_;
    (bidi ? next_bidi_ : next_uni_) += 4;
    auto s = add_stream(id, true, bidi);
    attach_fault(id);
    return s;
  }

  void do_close(std::uint64_t code, std::string_view reason) override {
    // The two ends record different reasons: this side closed locally, while the peer sees the
    // application code and reason.
    auto p = peer.lock();
    end_all(ConnectionError::LocallyClosed{});
    if (p) p->end_all(ConnectionError::ApplicationClosed{code, std::string(reason)});
  }

  std::vector<PathInfo> snapshot_paths() const override {
    if (is_closed()) return {};
    return paths_;
  }

  // ---- moving data (mutex held) ----

  // The stream `id` on this side, made when the peer first sends on it; nullptr once retired.
  std::shared_ptr<StreamCore> peer_side(std::int64_t id, bool) {
    if (auto s = find_stream(id)) return s;
    if (retired_.contains(id) || is_closed()) return nullptr;
    const bool bidi = (id & 2) == 0;
    if (!bidi) return nullptr;  // one-way streams are not served
    auto s = add_stream(id, true, true);
    attach_fault(id);
    push_incoming(s);
    return s;
  }

  // Moves what `s` (on this side) has to send to the peer's side of the stream. Delivering
  // can make the reader consume and ask for more; such requests wait for the running pump.
  void pump(StreamCore& s) {
    // A nested pump would run before mark_sent and deliver the same bytes twice, so the id is only
    // noted. The flag belongs to this side; the peer's side can pump its own streams meanwhile.
    if (in_pump_) {
      repump_.insert(s.id());
      return;
    }
    in_pump_ = true;
    pump_one(s);
    // The set merges repeated requests for one stream, and a stream forgotten in the meantime is
    // skipped.
    while (!repump_.empty()) {
      const std::int64_t id = *repump_.begin();
      repump_.erase(repump_.begin());
      if (auto st = find_stream(id)) pump_one(*st);
    }
    in_pump_ = false;
    // Released streams are retired once their last bytes and end have gone out, or at once when
    // the connection has closed. One that is still blocked stays for a later pump.
    for (auto it = release_pending_.begin(); it != release_pending_.end();) {
      auto st = find_stream(*it);
      if (!st || !st->wants_send() || is_closed()) {
        // The id is copied because erase destroys the element `it` points to.
        const std::int64_t id = *it;
        it = release_pending_.erase(it);
        retire(id);
      } else {
        ++it;
      }
    }
  }

  void pump_one(StreamCore& s) {
    auto p = peer.lock();
    if (!p || is_closed()) return;
    if ((s.id() & 2) != 0) {  // one-way: the peer stops it at once
      s.swallow_unsent();
      s.on_peer_stop(0);
      return;
    }
    auto theirs = p->peer_side(s.id(), true);
    FaultState* f = nullptr;
    if (auto it = faults_.find(s.id()); it != faults_.end()) f = &it->second;
    // Each pass sends one span, fires a fault or sends the end, then the conditions are tested
    // afresh, because delivery can run the reader and change both sides.
    for (;;) {
      if (!s.wants_send()) return;
      // The reader has retired or no longer takes data. The rest is discarded and the end marked
      // as sent, so the writer finishes instead of waiting for room that will never come.
      if (!theirs || !theirs->accepts_data()) {
        s.swallow_unsent();
        if (s.fin_pending()) s.mark_sent(0, true);
        return;
      }
      if (f && f->fired) {
        // A stall leaves the bytes unsent, so the writer stays blocked. After a reset or early
        // finish the remainder is swallowed and the writer notices nothing.
        if (f->fault.kind == StreamFault::Kind::stall_after) return;
        s.swallow_unsent();
        if (s.fin_pending()) s.mark_sent(0, true);
        return;
      }
      // extra_bytes acts only at the end of the stream; the other kinds act once `after` bytes
      // have been delivered.
      const bool limited = f && f->fault.kind != StreamFault::Kind::extra_bytes;
      // With after = 0 this fires before the first byte. The `continue` leads back to the fired
      // branch above, which decides what happens to the rest.
      if (limited && f->delivered >= f->fault.after) {
        fire(*f, *theirs);
        continue;
      }
      if (s.has_unsent()) {
        // Testing before subtracting keeps the unsigned result from wrapping if the buffer exceeds
        // the window. With a window of 100 and 70 bytes buffered, room is 30; a fault with after =
        // 10 and delivered = 4 then cuts n to 6, so it fires at exactly byte 10.
        const std::uint64_t room = window_ > theirs->buffered() ? window_ - theirs->buffered() : 0;
        if (room == 0) return;  // the reader's turn
        std::span<const std::uint8_t> span;
        s.unsent_spans(&span, 1);
        std::uint64_t n = std::min<std::uint64_t>(span.size(), room);
        if (limited) n = std::min(n, f->fault.after - f->delivered);
        deliver(*p, *theirs, span.data(), static_cast<std::size_t>(n), false);
        s.mark_sent(static_cast<std::size_t>(n), false);
        // Nothing can be lost in memory, so bytes count as acknowledged as soon as they are
        // delivered.
        s.on_acked(s.unsent_offset());
        if (f) f->delivered += n;
        continue;
      }
      // Only the end is left.
      if (f && f->fault.kind == StreamFault::Kind::extra_bytes) {
        // The extra bytes go in just ahead of the end, regardless of the window, and the normal
        // end follows below.
        f->fired = true;
        deliver(*p, *theirs, f->fault.extra.data(), f->fault.extra.size(), false);
      }
      deliver(*p, *theirs, nullptr, 0, true);
      s.mark_sent(0, true);
      s.on_acked(s.unsent_offset());
      return;
    }
  }

  void end_all(ConnectionError why) {
    // The first reason wins: closing one end also ends the other, and a later call must not
    // replace its reason or repeat the path events.
    if (is_closed()) return;
    for (auto& path : paths_) {
      path.selected = false;
      emit_path_event(PathEnded{path});
    }
    set_closed(std::move(why));
    net_->conns.erase(stable_id());
  }

  PathInfo* selected_path() {
    for (auto& p : paths_) {
      if (p.selected) return &p;
    }
    return nullptr;
  }

  // The newest path takes over, and older ones stay open but unselected. Callers pass `selected`
  // already true, since it is stored as given.
  void add_path(PathInfo p) {
    for (auto& q : paths_) q.selected = false;
    paths_.push_back(p);
    emit_path_event(PathOpened{p});
    emit_path_event(PathSelected{p.id});
  }

  bool end_path(std::uint64_t id) {
    auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathInfo& p) { return p.id == id; });
    if (it == paths_.end()) return false;
    PathInfo ended = *it;
    const bool was_selected = ended.selected;
    ended.selected = false;
    paths_.erase(it);
    emit_path_event(PathEnded{ended});
    // The most recently added survivor takes over. With paths 0 and 1 and 1 selected, ending 1
    // selects 0, while ending 0 changes no selection. Ending the last path leaves the connection
    // open with none selected, and deliver then counts no bytes.
    if (was_selected && !paths_.empty()) {
      paths_.back().selected = true;
      emit_path_event(PathSelected{paths_.back().id});
    }
    return true;
  }

 private:
  void attach_fault(std::int64_t id) {
    // Looked up under this side's own id, as the fault concerns what this side sends. Both
    // directions of one stream can thus carry separate faults.
    if (auto f = net_->take_fault(local_, alpn())) faults_[id] = FaultState{*f};
  }

  void fire(FaultState& f, StreamCore& theirs) {
    f.fired = true;
    switch (f.fault.kind) {
      case StreamFault::Kind::reset_after:
        theirs.on_peer_reset(f.fault.code);
        break;
      case StreamFault::Kind::finish_after:
        theirs.on_data(nullptr, 0, true);
        break;
      // A stall needs no action here: the pump stops by itself once `fired` is set.
      default:
        break;
    }
  }

  void deliver(LoopConn& p, StreamCore& theirs, const std::uint8_t* data, std::size_t n, bool fin) {
    if (n > 0) {
      if (auto* mine = selected_path()) mine->tx_bytes += n;
      if (auto* their_path = p.selected_path()) their_path->rx_bytes += n;
    }
    theirs.on_data(data, n, fin);
  }

  std::shared_ptr<LoopNet> net_;
  NodeId local_;
  std::uint64_t window_;
  std::uint64_t max_bidi_;
  std::int64_t next_bidi_, next_uni_;
  std::uint64_t local_bidi_open_ = 0;
  std::map<std::int64_t, FaultState> faults_;
  std::unordered_set<std::int64_t> retired_;
  bool in_pump_ = false;
  std::set<std::int64_t> release_pending_;
  std::set<std::int64_t> repump_;
};

// Dials within a single locked section: resolve the id, check the target, build both ends, then
// register them. No co_await occurs while the lock is held, so the mutex is never kept across a
// suspension. A dialler that is refused at any step leaves no entry in the tables.
asio::awaitable<std::expected<std::shared_ptr<ConnCore>, ConnectError>> LoopEndpoint::connect(NodeAddr addr,
                                                                                              std::string alpn) {
  if (alpn.empty() || alpn.size() > 255) co_return std::unexpected(ConnectError(ConnectError::InvalidAlpn{alpn}));
  auto self = std::static_pointer_cast<LoopEndpoint>(shared_from_this());
  std::lock_guard g(net->mu);
  if (is_closed()) co_return std::unexpected(ConnectError(ConnectError::EndpointClosed{}));
  NodeId target_id = addr.node_id;
  // An alias redirects the lookup only. The comparison with the dialled id below then fails, as it
  // would when a different key answers a handshake.
  if (auto a = net->aliases.find(addr.node_id); a != net->aliases.end()) target_id = a->second;
  std::shared_ptr<LoopEndpoint> target;
  if (auto it = net->endpoints.find(target_id); it != net->endpoints.end()) target = it->second.lock();
  if (!target || target->is_closed() || net->unreachable.contains(target_id)) {
    co_return std::unexpected(ConnectError(ConnectError::Connection{ConnectionError::HandshakeTimedOut{}}));
  }
  if (target->node_id() != addr.node_id) {
    co_return std::unexpected(ConnectError(
        ConnectError::Connection{ConnectionError::PeerKeyMismatch{addr.node_id, target->node_id()}}));
  }
  const auto offered = target->alpns();
  if (std::find(offered.begin(), offered.end(), alpn) == offered.end()) {
    co_return std::unexpected(ConnectError(ConnectError::Connection{ConnectionError::ProtocolNotOffered{alpn}}));
  }
  auto a = std::make_shared<LoopConn>(net, *this, true, target->node_id(), alpn);
  auto b = std::make_shared<LoopConn>(net, *target, false, node_id(), alpn);
  a->peer = b;
  b->peer = a;
  a->peer_direct = target->seen_at();
  b->peer_direct = seen_at();
  std::optional<RelayUrl> relay;
  if (auto r = net->relays.find(node_id()); r != net->relays.end()) relay = r->second;
  // The target's relay overrides the dialler's when both have one. Either is enough to start both
  // ends on a relay path.
  if (auto r = net->relays.find(target->node_id()); r != net->relays.end()) relay = r->second;
  const std::uint64_t path_id = 0;
  a->paths_.push_back(PathInfo{path_id, relay ? TransportAddr(*relay) : target->seen_at(),
                               relay ? PathKind::relay : PathKind::direct, true, 0, 0, std::nullopt});
  b->paths_.push_back(PathInfo{path_id, relay ? TransportAddr(*relay) : seen_at(),
                               relay ? PathKind::relay : PathKind::direct, true, 0, 0, std::nullopt});
  a->next_path_id = b->next_path_id = 1;
  // The target must accept before anything is registered, so a refused pair is simply dropped.
  if (!target->accept_conn(b)) {
    co_return std::unexpected(
        ConnectError(ConnectError::Connection{ConnectionError::TransportClosed{0x2, "too many connections"}}));
  }
  net->conns[a->stable_id()] = a;
  net->conns[b->stable_id()] = b;
  conns.push_back(a);
  target->conns.push_back(b);
  std::erase_if(conns, [](const auto& w) { return w.expired(); });
  std::erase_if(target->conns, [](const auto& w) { return w.expired(); });
  learn_peer(target->node_id(), target->seen_at());
  target->learn_peer(node_id(), seen_at());
  co_return std::shared_ptr<ConnCore>(a);
}

void LoopEndpoint::close() {
  // Declared outside the block so that these references are released only after both mutexes are
  // free.
  std::vector<std::shared_ptr<LoopConn>> mine;
  {
    std::lock_guard g(net->mu);
    for (auto& w : conns) {
      if (auto c = w.lock()) mine.push_back(std::move(c));
    }
    conns.clear();
    for (auto& c : mine) {
      auto p = c->peer.lock();
      c->end_all(ConnectionError::EndpointClosed{});
      if (p) p->end_all(ConnectionError::ApplicationClosed{0, ""});
    }
    // Another endpoint may since have been bound with the same key; its entry must survive the
    // closing of this one.
    if (auto it = net->endpoints.find(node_id()); it != net->endpoints.end() && it->second.lock().get() == this) {
      net->endpoints.erase(it);
    }
  }
  std::lock_guard g(mu);
  mark_closed();
}

}  // namespace detail

LoopbackNetwork::LoopbackNetwork(asio::any_io_executor ex) : net_(std::make_shared<detail::LoopNet>(std::move(ex))) {}

LoopbackNetwork::~LoopbackNetwork() = default;

std::expected<Endpoint, BindError> LoopbackNetwork::bind(SecretKey key, LoopbackOptions options) {
  auto ep = std::make_shared<detail::LoopEndpoint>(net_, key.public_key(), options);
  {
    std::lock_guard g(net_->mu);
    if (options.addrs) {
      ep->addrs = *options.addrs;
    } else {
      ep->addrs = {TransportAddr(SocketAddr(asio::ip::address_v4::loopback(), net_->next_port++))};
    }
    // Binding a key again replaces the earlier entry, so new dials reach the latest endpoint.
    net_->endpoints[key.public_key()] = ep;
  }
  ep->publish_addrs();
  return Endpoint(ep);
}

void LoopbackNetwork::add_stream_fault(const NodeId& endpoint, StreamFault fault) {
  std::lock_guard g(net_->mu);
  // Faults are copied to a stream when it is created, so streams already open are unaffected;
  // clearing likewise leaves attached faults in force.
  net_->faults[endpoint].push_back(std::move(fault));
}

void LoopbackNetwork::clear_stream_faults(const NodeId& endpoint) {
  std::lock_guard g(net_->mu);
  net_->faults.erase(endpoint);
}

// Read only while dialling: existing connections keep the paths they have.
void LoopbackNetwork::set_relay_path(const NodeId& endpoint, std::optional<RelayUrl> relay) {
  std::lock_guard g(net_->mu);
  if (relay) {
    net_->relays.insert_or_assign(endpoint, *relay);
  } else {
    net_->relays.erase(endpoint);
  }
}

namespace {

// Connection `stable_id` and its peer, while both live and it is open; nulls
// otherwise. Call with the network's mutex held.
std::pair<std::shared_ptr<detail::LoopConn>, std::shared_ptr<detail::LoopConn>> open_pair(detail::LoopNet& net,
                                                                                         std::uint64_t stable_id) {
  auto it = net.conns.find(stable_id);
  if (it == net.conns.end()) return {};
  auto c = it->second.lock();
  auto p = c ? c->peer.lock() : nullptr;
  if (!c || !p || c->is_closed()) return {};
  return {std::move(c), std::move(p)};
}

}  // namespace

bool LoopbackNetwork::switch_to_direct(std::uint64_t stable_id) {
  std::lock_guard g(net_->mu);
  auto [c, p] = open_pair(*net_, stable_id);
  if (!c) return false;
  // Both ends must give the path the same id, since end_path looks it up on each side. If both
  // counters stand at 1, the new path is 1 and both move on to 2.
  const std::uint64_t id = std::max(c->next_path_id, p->next_path_id);
  c->next_path_id = p->next_path_id = id + 1;
  c->add_path(PathInfo{id, *c->peer_direct, PathKind::direct, true, 0, 0, std::nullopt});
  p->add_path(PathInfo{id, *p->peer_direct, PathKind::direct, true, 0, 0, std::nullopt});
  return true;
}

bool LoopbackNetwork::end_path(std::uint64_t stable_id, std::uint64_t path_id) {
  std::lock_guard g(net_->mu);
  auto [c, p] = open_pair(*net_, stable_id);
  if (!c) return false;
  // Both calls run before the results are joined; `||` on the calls themselves would skip the peer
  // once the first succeeded.
  const bool a = c->end_path(path_id);
  const bool b = p->end_path(path_id);
  return a || b;
}

// Affects new dials only, which then fail with a handshake timeout at once; open connections carry
// on.
void LoopbackNetwork::set_reachable(const NodeId& endpoint, bool reachable) {
  std::lock_guard g(net_->mu);
  if (reachable) {
    net_->unreachable.erase(endpoint);
  } else {
    net_->unreachable.insert(endpoint);
  }
}

void LoopbackNetwork::answer_for(const NodeId& dialled, const NodeId& answering) {
  std::lock_guard g(net_->mu);
  net_->aliases.insert_or_assign(dialled, answering);
}

}  // namespace platform::net

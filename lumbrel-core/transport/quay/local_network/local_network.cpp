/*
 * Judges from two address lists whether a peer shares this device's local network, and turns
 * repeated samples of that into a mark that changes only when the condition has lasted or failed.
 * local_network_task drives it: each tick looks for a selected relay path, then compares the
 * addresses, then asks the probe, and gives the outcome to DeclinedMark::step, whose changes go to
 * the publish callback. A small helper coroutine waits for the connection to close and wakes the
 * loop through a oneshot channel, which ends the task.
 */
#include "lumbrel-core/transport/quay/local_network/local_network.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_core::transport::quay::local_network {

namespace {

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

bool private_v4(const asio::ip::address_v4& a) {
  return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16);
}

bool public_v4(const asio::ip::address_v4& a) {
  const std::uint32_t u = a.to_uint();
  if (u == 0 || u == 0xffffffffu) return false;
  return !(private_v4(a) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16) ||
           in_v4(a, v4(100, 64, 0, 0), 10));
}

bool usable_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback()) return false;
  if (b[0] == 0xff) return false;                         // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf are excluded. Link-local
  // addresses on unrelated networks share the same first 64 bits and would otherwise match each
  // other.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  return true;
}

std::vector<IpAddr> public_v4s(const std::vector<IpAddr>& list) {
  std::vector<IpAddr> out;
  for (const auto& a : list) {
    if (a.is_v4() && public_v4(a.to_v4())) out.push_back(a);
  }
  return out;
}

}  // namespace

bool same_local_network(const std::vector<IpAddr>& ours, const std::vector<IpAddr>& theirs) {
  const auto our_public = public_v4s(ours), their_public = public_v4s(theirs);
  // Public IPv4 addresses can only rule a match out. Private ranges are reused everywhere, so two
  // 10.0.0.x devices with different public addresses are taken as apart; when either side has no
  // public address there is nothing to compare and the prefixes below decide.
  if (!our_public.empty() && !their_public.empty()) {
    const bool shared = std::any_of(their_public.begin(), their_public.end(), [&](const IpAddr& t) {
      return std::find(our_public.begin(), our_public.end(), t) != our_public.end();
    });
    if (!shared) return false;
  }
  if (ours.empty() || theirs.empty()) return false;
  for (const auto& t : theirs) {
    if (std::find(ours.begin(), ours.end(), t) != ours.end()) continue;
    if (t.is_v4() && private_v4(t.to_v4())) {
      const auto tb = t.to_v4().to_bytes();
      for (const auto& o : ours) {
        if (!o.is_v4() || !private_v4(o.to_v4())) continue;
        const auto ob = o.to_v4().to_bytes();
        if (std::equal(ob.begin(), ob.begin() + 3, tb.begin())) return true;
      }
    } else if (t.is_v6() && usable_v6(t.to_v6())) {
      const auto tb = t.to_v6().to_bytes();
      for (const auto& o : ours) {
        if (!o.is_v6() || !usable_v6(o.to_v6())) continue;
        const auto ob = o.to_v6().to_bytes();
        // Eight bytes are the /64 prefix, the usual size of one IPv6 subnet.
        if (std::equal(ob.begin(), ob.begin() + 8, tb.begin())) return true;
      }
    }
  }
  return false;
}

bool local_network_watch(const platform::net::Endpoint& endpoint, const platform::net::NodeId& peer) {
  std::vector<IpAddr> ours, theirs;
  for (const auto& a : endpoint.local_addrs()) {
    // Ports are dropped, since the comparison is of hosts, and entries without an IP address are
    // left out.
    if (const auto* ip = a.ip()) ours.push_back(ip->address());
  }
  for (const auto& a : endpoint.remote_addrs(peer)) theirs.push_back(a.address());
  return same_local_network(ours, theirs);
}

std::optional<bool> DeclinedMark::step(Clock::time_point tick, bool condition) {
  bool declined = false;
  if (condition) {
    // Holds the first tick of an unbroken run of true conditions. One false tick clears it, so
    // with a 10 s hold and true at 0, false at 10 and true at 20, the mark cannot be set before
    // 30.
    if (!relay_since_) relay_since_ = tick;
    declined = tick - *relay_since_ >= hold_;
  } else {
    relay_since_.reset();
  }
  if (declined == published_) return std::nullopt;
  published_ = declined;
  return declined;
}

namespace {

bool on_relay(const platform::net::Connection& c) {
  for (const auto& p : c.paths()) {
    // The selected path alone decides; with none selected the connection counts as not relayed.
    if (p.selected) return p.kind == platform::net::PathKind::relay;
  }
  return false;
}

asio::awaitable<void> tell_closed(platform::net::Connection c, platform::runtime::oneshot::Sender<bool> tx) {
  (void)co_await c.closed();
  (void)tx.send(true);
}

}  // namespace

asio::awaitable<void> local_network_task(platform::net::Connection connection, platform::net::Endpoint endpoint,
                                         std::shared_ptr<::lumbrel_core::local_network::declined::SharedProbe> probe,
                                         DeclinedPublish publish, LocalNetworkTiming timing) {
  auto [closed_tx, closed_rx] = platform::runtime::oneshot::channel<bool>();
  auto closed = platform::runtime::spawn(tell_closed(connection, std::move(closed_tx)));
  // The caller may stop this task while the connection is still open; dropping the handle then
  // ends the helper too, which would otherwise keep waiting with its own copy of the connection.
  closed.set_abort_on_drop();
  DeclinedMark mark(timing.hold);
  Clock::time_point next = Clock::now();
  for (;;) {
    auto woke = co_await platform::runtime::select(platform::runtime::on_recv(closed_rx),
                                                   platform::runtime::on_deadline(next));
    if (woke.index() == 0) co_return;
    // The scheduled time is used, not the moment of waking, so consecutive ticks lie exactly one
    // period apart. With a period and hold of 10 s the second tick then meets the hold exactly;
    // measured wake times could fall just short and delay the mark by a whole period.
    const Clock::time_point tick = next;
    next += timing.period;
    bool condition = false;
    if (on_relay(connection) && local_network_watch(endpoint, connection.remote_node_id())) {
      // Only an answer of 0 counts as declined. The close signal is not watched during this wait,
      // so a close is noticed after the probe has answered.
      const std::uint8_t answer = co_await probe->check();
      condition = answer == 0;
    }
    // The mark starts as false, so the first value published, if there is one, is true.
    if (auto changed = mark.step(tick, condition)) publish(*changed);
  }
}

}  // namespace lumbrel_core::transport::quay::local_network

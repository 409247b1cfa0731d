#include "platform/net/port_map.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/net/gateway.hpp"
#include "platform/net/local_addrs.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace platform::net {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view log_target = "platform::net::port_map";
constexpr std::chrono::milliseconds unmap_wait{1000};

using Gateway = std::variant<std::shared_ptr<detail::NatPmpGateway>, std::shared_ptr<detail::UpnpGateway>>;
using Found = std::optional<std::pair<Gateway, detail::Lease>>;

// What the machine's addresses say, in one walk: whether any interface but loopback
// exists to ask a gateway over (with loopback alone the UPnP library would only print
// its failed sends), and whether every address is a private one (or there is none).
struct Addresses {
  bool outside_interface = false;
  bool only_private = true;
};

Addresses survey_addresses() {
  Addresses out;
  const auto addrs = local_socket_addrs({SocketAddr(asio::ip::address_v4::any(), 1),
                                         SocketAddr(asio::ip::address_v6::any(), 1)});
  for (const auto& a : addrs) {
    if (!a.ip()) continue;
    const auto ip = a.ip()->address();
    if (ip.is_v4() && !ip.is_loopback()) out.outside_interface = true;
    if (!is_private_address(ip)) out.only_private = false;
  }
  return out;
}

// The IPv6 addresses in `addrs` that peers on the internet can reach, firewall allowing.
std::set<asio::ip::address_v6> global_v6(const std::set<TransportAddr>& addrs) {
  std::set<asio::ip::address_v6> out;
  for (const auto& a : addrs) {
    if (!a.ip()) continue;
    const auto ip = a.ip()->address();
    if (ip.is_v6() && !ip.to_v6().is_v4_mapped() && !is_private_address(ip)) out.insert(ip.to_v6());
  }
  return out;
}

}  // namespace

namespace detail {

struct MapperShared {
  MapperShared(rt::Handle h, std::uint16_t p, PortMapConfig c, PortMapper::OnChange f)
      : handle(std::move(h)), port(p), cfg(c), on_change(std::move(f)) {}

  rt::Handle handle;
  const std::uint16_t port;
  const PortMapConfig cfg;
  const PortMapper::OnChange on_change;

  std::mutex gateway_mu;  // one call to a gateway at a time; taken before `mu`
  std::mutex mu;
  bool stopped = false;                // guarded by mu
  std::optional<Gateway> held_gateway; // guarded by mu: where the mapping is held
  std::optional<Lease> held;           // guarded by mu
  std::shared_ptr<Firewall6> held_firewall;  // guarded by mu: where the pinhole is held
  std::optional<Pinhole> held_pinhole;           // guarded by mu

  // The mapping's and the pinhole's tasks both report; `stop()` never takes this one.
  std::mutex report_mu;
  PortMapState last;               // guarded by report_mu
  std::optional<SocketAddr> told;  // guarded by report_mu: the outside address logged last
  std::optional<SocketAddr> told_pinhole;  // guarded by report_mu
  bool warned = false;             // guarded by report_mu

  // Blocking. Maps on `g` and keeps it as the mapping held; nullopt when the gateway did
  // not, or the mapper stopped meanwhile (then what was granted is deleted again).
  std::optional<Lease> map_on(const Gateway& g, std::uint16_t outside_port) {
    std::lock_guard calls(gateway_mu);
    {
      std::lock_guard lock(mu);
      if (stopped) return std::nullopt;
    }
    std::optional<Lease> lease;
    if (const auto* nat = std::get_if<0>(&g)) {
      lease = (*nat)->map(port, outside_port, cfg.lifetime, cfg.bound);
    } else {
      lease = std::get<1>(g)->map(port, outside_port, cfg.lifetime);
    }
    if (!lease) return std::nullopt;
    std::lock_guard lock(mu);
    if (stopped) {
      unmap(g, *lease);
      return std::nullopt;
    }
    held_gateway = g;
    held = lease;
    return lease;
  }

  // Blocking; `gateway_mu` held.
  void unmap(const Gateway& g, const Lease& lease) const {
    if (const auto* nat = std::get_if<0>(&g)) {
      (*nat)->unmap(port, unmap_wait);
    } else {
      std::get<1>(g)->unmap(lease.outside.port());
    }
  }

  void forget() {
    std::lock_guard lock(mu);
    held_gateway.reset();
    held.reset();
  }

  // The mapping's part of the state.
  void report(PortMapState::Kind kind, std::optional<SocketAddr> outside) {
    std::lock_guard lock(report_mu);
    PortMapState now = last;
    now.kind = kind;
    now.outside = outside;
    if (now == last) return;
    last = now;
    if (now.kind == PortMapState::Kind::mapped && now.outside != told) {
      told = now.outside;
      LOG_INFO(log_target, "reachable from outside this network at " + socket_addr_text(*now.outside));
    }
    if (now.kind == PortMapState::Kind::unreachable && !warned) {
      warned = true;
      LOG_WARN(log_target,
               "no gateway answered and every address of this computer is a private one: receivers outside "
               "this network cannot reach it directly");
    }
    if (on_change) on_change(now);
  }

  // The pinhole's part of the state.
  void report_pinhole(std::optional<SocketAddr> pinhole) {
    std::lock_guard lock(report_mu);
    if (pinhole == last.pinhole) return;
    last.pinhole = pinhole;
    if (pinhole && pinhole != told_pinhole) {
      told_pinhole = pinhole;
      LOG_INFO(log_target, "reachable from outside this network at " + socket_addr_text(*pinhole));
    }
    if (on_change) on_change(last);
  }

  // Blocking. Opens a pinhole on `fw` and keeps it as the one held, then closes the one it
  // replaces; nullopt when the gateway did not open it (the replaced one is kept then), or
  // the mapper stopped meanwhile (then it is closed again).
  std::optional<Pinhole> open_on(const std::shared_ptr<Firewall6>& fw, std::uint16_t v6_port) {
    std::lock_guard calls(gateway_mu);
    {
      std::lock_guard lock(mu);
      if (stopped) return std::nullopt;
    }
    auto pinhole = fw->open(v6_port, cfg.lifetime);
    if (!pinhole) return std::nullopt;
    std::shared_ptr<Firewall6> old_fw;
    std::optional<Pinhole> old;
    {
      std::lock_guard lock(mu);
      if (stopped) {
        fw->close(*pinhole);
        return std::nullopt;
      }
      old_fw = std::exchange(held_firewall, fw);
      old = std::exchange(held_pinhole, pinhole);
    }
    // A gateway that lets only the address a pinhole is for close it refuses this once that
    // address is gone: the lease then ends it.
    if (old_fw && old) old_fw->close(*old);
    return pinhole;
  }

  // Blocking. Closes the pinhole held, if any (`stop()` may have taken it already).
  void close_held() {
    std::lock_guard calls(gateway_mu);
    std::shared_ptr<Firewall6> fw;
    std::optional<Pinhole> pinhole;
    {
      std::lock_guard lock(mu);
      fw = std::exchange(held_firewall, nullptr);
      pinhole = std::exchange(held_pinhole, std::nullopt);
    }
    if (fw && pinhole) fw->close(*pinhole);
  }

  // Blocking. False when the gateway lost the pinhole or the mapper stopped.
  bool renew_on(const std::shared_ptr<Firewall6>& fw, const Pinhole& pinhole) {
    std::lock_guard calls(gateway_mu);
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
    }
    return fw->renew(pinhole, cfg.lifetime);
  }

  void forget_pinhole() {
    std::lock_guard lock(mu);
    held_firewall.reset();
    held_pinhole.reset();
  }
};

}  // namespace detail

namespace {

// NAT-PMP and UPnP discovery side by side; the first protocol that maps wins, NAT-PMP
// when both could.
asio::awaitable<Found> find_gateway(std::shared_ptr<detail::MapperShared> sh) {
  auto natpmp = sh->handle.spawn_blocking([sh]() -> Found {
    auto found = detail::NatPmpGateway::find();
    if (!found) return std::nullopt;
    Gateway g = std::make_shared<detail::NatPmpGateway>(std::move(*found));
    auto lease = sh->map_on(g, sh->port);
    if (!lease) return std::nullopt;
    return std::pair(std::move(g), *lease);
  });
  auto upnp = sh->handle.spawn_blocking([bound = sh->cfg.bound] {
    auto found = detail::UpnpGateway::discover(bound);
    return found ? std::make_shared<detail::UpnpGateway>(std::move(*found)) : nullptr;
  });
  auto by_natpmp = co_await natpmp.join();
  auto device = co_await upnp.join();
  if (by_natpmp) co_return by_natpmp;
  if (!device) co_return std::nullopt;
  Gateway g = device;
  // Named first: a capturing lambda made inside a co_await is destroyed twice by g++ 12.
  auto map = [sh, g] { return sh->map_on(g, sh->port); };
  auto lease = co_await rt::run_blocking(sh->handle, std::move(map));
  if (!lease) co_return std::nullopt;
  co_return std::pair(std::move(g), *lease);
}

asio::awaitable<void> keep_mapped(std::shared_ptr<detail::MapperShared> sh) {
  using Kind = PortMapState::Kind;
  for (;;) {
    const auto addresses = co_await rt::run_blocking(sh->handle, [] { return survey_addresses(); });
    Found found;
    if (addresses.outside_interface) found = co_await find_gateway(sh);
    if (!found) {
      sh->report(addresses.only_private ? Kind::unreachable : Kind::no_gateway, std::nullopt);
      co_await rt::sleep(sh->cfg.retry);
      continue;
    }
    Gateway gateway = std::move(found->first);
    detail::Lease lease = found->second;
    sh->report(Kind::mapped, lease.outside);
    for (;;) {
      const auto wait = lease.lifetime.count() > 0 ? std::max(lease.lifetime / 2, std::chrono::seconds(1))
                                                   : sh->cfg.recheck;
      co_await rt::sleep(wait);
      auto renew = [sh, gateway, outside_port = lease.outside.port()] { return sh->map_on(gateway, outside_port); };
      auto again = co_await rt::run_blocking(sh->handle, std::move(renew));
      if (!again) break;
      lease = *again;
      sh->report(Kind::mapped, lease.outside);
    }
    // The gateway went away or stopped mapping: its address leaves until one answers again.
    sh->forget();
    sh->report(Kind::looking, std::nullopt);
  }
}

// Keeps a pinhole open in the gateway's IPv6 firewall to the target's port, for the address
// the gateway sees, while the endpoint has a global IPv6 address and a gateway offers it.
// Each time the endpoint's global IPv6 addresses change, the gateway is asked again which
// address it sees: a pinhole for another one is opened and the old one closed, and one whose
// address left is closed.
asio::awaitable<void> keep_pinhole(std::shared_ptr<detail::MapperShared> sh, PinholeTarget target) {
  struct Held {
    std::shared_ptr<detail::Firewall6> fw;
    detail::Pinhole pinhole;
  };
  std::optional<Held> held;
  rt::Instant renew_at{};
  auto& addrs = target.addrs;
  bool watching = true;
  auto globals = global_v6(*addrs.borrow_and_update());
  for (;;) {
    std::shared_ptr<detail::Firewall6> fw;
    if (!globals.empty()) {
      auto find = [sh] {
        if (sh->cfg.find_firewall6) return sh->cfg.find_firewall6(sh->cfg.bound);
        auto found = detail::UpnpFirewall6::discover(sh->cfg.bound);
        return found ? std::shared_ptr<detail::Firewall6>(std::make_shared<detail::UpnpFirewall6>(std::move(*found)))
                     : nullptr;
      };
      fw = co_await rt::run_blocking(sh->handle, std::move(find));
    }
    // Only an address peers on the internet can reach is worth a hole.
    const auto seen = fw ? std::optional(fw->own_address()) : std::nullopt;
    if (seen && !is_private_address(asio::ip::address(*seen)) &&
        (!held || held->pinhole.inside.address() != asio::ip::address(*seen))) {
      auto open = [sh, fw, port = target.port] { return sh->open_on(fw, port); };
      auto opened = co_await rt::run_blocking(sh->handle, std::move(open));
      if (opened) {
        held = Held{fw, *opened};
        renew_at = rt::Clock::now() + std::max(opened->lifetime / 2, std::chrono::seconds(1));
      }
    }
    if (held && !globals.contains(held->pinhole.inside.address().to_v6())) {
      // Its address is no longer this machine's: nobody reaches the endpoint through it.
      auto close = [sh] { sh->close_held(); };
      co_await rt::run_blocking(sh->handle, std::move(close));
      held.reset();
    }
    sh->report_pinhole(held ? std::optional(held->pinhole.inside) : std::nullopt);

    // Renewed at half its lease; without one, looked for again after a while; either way,
    // looked at again as soon as the global addresses change.
    const auto retry_at = rt::Clock::now() + sh->cfg.retry;
    for (;;) {
      const auto deadline = held ? renew_at : retry_at;
      bool due = true;
      if (watching) {
        auto woke = co_await rt::select(rt::on_changed(addrs), rt::on_deadline(deadline));
        due = woke.index() == 1;
        if (!due && !std::get<0>(woke)) watching = false;  // the endpoint is closing
      } else {
        co_await rt::sleep_until(deadline);
      }
      if (!due) {
        auto now = global_v6(*addrs.borrow_and_update());
        if (now == globals) continue;
        globals = std::move(now);
        break;
      }
      if (!held) break;
      auto renew = [sh, h = *held] { return sh->renew_on(h.fw, h.pinhole); };
      const bool renewed = co_await rt::run_blocking(sh->handle, std::move(renew));
      if (!renewed) {
        // The gateway went away or lost it: looked for again.
        sh->forget_pinhole();
        held.reset();
        sh->report_pinhole(std::nullopt);
        break;
      }
      renew_at = rt::Clock::now() + std::max(held->pinhole.lifetime / 2, std::chrono::seconds(1));
    }
  }
}

}  // namespace

PortMapConfig PortMapConfig::from_env() {
  PortMapConfig cfg;
  if (const char* text = std::getenv("LUMBREL_PORT_MAP_LIFETIME")) {
    const long secs = std::strtol(text, nullptr, 10);
    if (secs > 0) {
      cfg.lifetime = std::chrono::seconds(secs);
      cfg.retry = std::min(cfg.retry, std::chrono::seconds(secs));
      cfg.recheck = std::min(cfg.recheck, std::chrono::seconds(secs));
    }
  }
  return cfg;
}

std::unique_ptr<PortMapper> PortMapper::start(const asio::any_io_executor& ex, std::uint16_t port, PortMapConfig cfg,
                                              OnChange on_change, std::optional<PinholeTarget> v6) {
  std::unique_ptr<PortMapper> m(new PortMapper());
  auto handle = rt::Handle::of(ex);
  m->shared_ = std::make_shared<detail::MapperShared>(handle, port, cfg, std::move(on_change));
  m->task_ = handle.spawn(keep_mapped(m->shared_));
  if (v6) m->pinhole_task_ = handle.spawn(keep_pinhole(m->shared_, std::move(*v6)));
  return m;
}

PortMapper::~PortMapper() { stop(); }

void PortMapper::stop() {
  if (!shared_) return;
  task_.abort();
  pinhole_task_.abort();
  std::optional<Gateway> gateway;
  std::optional<detail::Lease> lease;
  std::shared_ptr<detail::Firewall6> firewall;
  std::optional<detail::Pinhole> pinhole;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    shared_->stopped = true;
    gateway = std::exchange(shared_->held_gateway, std::nullopt);
    lease = std::exchange(shared_->held, std::nullopt);
    firewall = std::exchange(shared_->held_firewall, nullptr);
    pinhole = std::exchange(shared_->held_pinhole, std::nullopt);
  }
  if ((!gateway || !lease) && (!firewall || !pinhole)) return;
  try {
    shared_->handle
        .spawn_blocking([sh = shared_, g = gateway, l = lease, fw = firewall, p = pinhole] {
          std::lock_guard calls(sh->gateway_mu);
          if (g && l) sh->unmap(*g, *l);
          if (fw && p) fw->close(*p);
        })
        .detach();
  } catch (const std::exception&) {
    // The runtime is gone: the leases run out by themselves.
  }
}

bool is_private_address(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_private_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

}  // namespace platform::net

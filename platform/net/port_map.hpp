// Keeps one UDP port of this machine mapped on the home router, so that peers outside the
// local network can reach a serving endpoint behind it.
//
// The gateway is looked for with NAT-PMP (to the default gateway) and UPnP IGD discovery side
// by side, each bounded to a few seconds; the first to grant a mapping is kept and renewed
// at half its lease. The same outside port as the inside one is asked for, so that links
// made earlier stay valid across restarts. Where the endpoint has a global IPv6 address and
// the gateway offers UPnP IGD's IPv6 firewall control, a pinhole to the IPv6 port is kept
// open beside it, the same way, for the address the gateway sees; it follows that address
// when the endpoint's global IPv6 addresses change (a new temporary address, a new prefix).
// Every call to the gateway runs on the blocking pool of the
// runtime the mapper was started on.
//
// Thread-safe. `stop()` ends the work and deletes the mapping; it never blocks.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/net/addr.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::net {

namespace detail {
struct MapperShared;
class Firewall6;
}  // namespace detail

// What this machine's serving port looks like from outside its local network.
struct PortMapState {
  enum class Kind {
    looking,      // no answer yet
    mapped,       // `outside` is the router's address and port for it
    no_gateway,   // no gateway answered; some address of this machine is not a private one
    unreachable,  // no gateway answered and every address is a private one
  };
  Kind kind = Kind::looking;
  std::optional<SocketAddr> outside;
  // This machine's global IPv6 address and port while the gateway's IPv6 firewall holds a
  // pinhole open to it (the address itself is among the interface addresses already).
  std::optional<SocketAddr> pinhole;
  friend bool operator==(const PortMapState&, const PortMapState&) = default;
};

struct PortMapConfig {
  // The lease asked for; a gateway may grant less (or a lease without end).
  std::chrono::seconds lifetime{3600};
  // How long each protocol may take to find the gateway and answer.
  std::chrono::milliseconds bound{2500};
  // How soon a gateway is looked for again after none answered, or a renewal failed.
  std::chrono::seconds retry{60};
  // How often a mapping without end is checked.
  std::chrono::seconds recheck{600};
  // Finds the gateway's IPv6 firewall within the bound (blocking; nullptr: none offers one).
  // UPnP IGD discovery over IPv6 when empty; a test gives a firewall of its own.
  std::function<std::shared_ptr<detail::Firewall6>(std::chrono::milliseconds)> find_firewall6;

  // The defaults, with LUMBREL_PORT_MAP_LIFETIME (seconds) for the lease and renewal of a
  // short-lived test network.
  static PortMapConfig from_env();
};

// Where a pinhole goes: the endpoint's IPv6 port, and its address set, whose global IPv6
// addresses the pinhole follows.
struct PinholeTarget {
  std::uint16_t port = 0;
  platform::runtime::watch::Receiver<std::set<TransportAddr>> addrs;
};

class PortMapper {
 public:
  using OnChange = std::function<void(const PortMapState&)>;

  // Starts mapping `port` (and opening a pinhole to `v6`, when given) on the runtime
  // `ex` belongs to; `on_change` is called from that runtime, one call at a time and never
  // under a lock `stop()` takes, each time the state changes.
  static std::unique_ptr<PortMapper> start(const asio::any_io_executor& ex, std::uint16_t port, PortMapConfig cfg,
                                           OnChange on_change, std::optional<PinholeTarget> v6 = std::nullopt);
  ~PortMapper();  // stops
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Ends the work; a mapping made is deleted on the blocking pool. Idempotent.
  void stop();

 private:
  PortMapper() = default;
  std::shared_ptr<detail::MapperShared> shared_;
  platform::runtime::JoinHandle<void> task_;
  platform::runtime::JoinHandle<void> pinhole_task_;
};

// True for loopback, link-local, RFC 1918, shared (100.64.0.0/10) and unique-local IPv6
// addresses: ones that no peer on the open internet can reach.
bool is_private_address(const asio::ip::address& a);

}  // namespace platform::net

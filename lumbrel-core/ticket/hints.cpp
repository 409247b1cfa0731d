#include "lumbrel-core/ticket/hints.hpp"

#include "lumbrel-core/errors/ticket_error.hpp"
#include "platform/net/port_map.hpp"

namespace lumbrel_core::ticket {

std::vector<AddressHint> collect_address_hints(const std::set<platform::net::TransportAddr>& addrs) {
  std::vector<AddressHint> out;
  for (const auto& a : addrs) {
    if (out.size() == errors::max_address_hints) return out;
    if (const auto* relay = a.relay()) out.push_back(address_hint::Relay{relay->text()});
  }
  // Addresses reachable from anywhere (the router's outside address among them) first: a
  // receiver elsewhere can use no other, and a long list of home ones must not crowd it out.
  for (const bool reachable : {true, false}) {
    for (const auto& a : addrs) {
      if (out.size() == errors::max_address_hints) return out;
      const auto* ip = a.ip();
      if (!ip || platform::net::is_private_address(ip->address()) == reachable) continue;
      const auto port = ip->port();
      const auto address = ip->address();
      if (address.is_v4()) {
        out.push_back(address_hint::Ipv4{address.to_v4().to_bytes(), port});
      } else {
        out.push_back(address_hint::Ipv6{address.to_v6().to_bytes(), port});
      }
    }
  }
  return out;
}

}  // namespace lumbrel_core::ticket

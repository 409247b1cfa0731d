/*
 * Builds the address to dial from a ticket. The node id is converted first, and its failure is the
 * one error returned; the hints are then added to the address set one by one.
 */
#include "lumbrel-core/transport/quay/owner_addr/owner_addr.hpp"

#include "platform/log/log.hpp"

namespace lumbrel_core::transport::quay {

namespace hint = ticket::address_hint;
using errors::FetchError;

std::expected<platform::net::NodeAddr, FetchError> ticket_endpoint_addr(const ticket::Ticket& ticket) {
  auto node = platform::net::NodeId::from_bytes(ticket.owner_node_id);
  if (!node) return std::unexpected(FetchError(FetchError::Unreachable{"the ticket has an invalid node id"}));
  platform::net::NodeAddr addr(*node);
  for (const auto& h : ticket.hints) {
    if (const auto* v4 = std::get_if<hint::Ipv4>(&h)) {
      addr.addrs.insert(platform::net::SocketAddr(asio::ip::address_v4(v4->ip), v4->port));
    } else if (const auto* v6 = std::get_if<hint::Ipv6>(&h)) {
      addr.addrs.insert(platform::net::SocketAddr(asio::ip::address_v6(v6->ip, 0), v6->port));
    } else {
      // Whatever is neither IPv4 nor IPv6 is taken as a relay here, and std::get throws on another
      // kind, so a new kind of hint needs its own branch above.
      auto url = platform::net::RelayUrl::parse(std::get<hint::Relay>(h).url);
      if (!url) {
        LOG_DEBUG(quay_log_target, "skipping relay hint that does not parse");
        continue;
      }
      addr.addrs.insert(std::move(*url));
    }
  }
  return addr;
}

}  // namespace lumbrel_core::transport::quay

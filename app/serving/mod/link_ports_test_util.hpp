// For the serving tests: the ports a link's direct addresses name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::serving::testing {

inline std::set<std::uint16_t> link_ports(const std::string& link) {
  std::set<std::uint16_t> ports;
  auto ticket = lumbrel_core::ticket::parse_ticket(link);
  EXPECT_TRUE(ticket);
  // EXPECT_TRUE records the failure but does not stop, so this return keeps the loop from reading
  // a missing ticket.
  if (!ticket) return ports;
  for (const auto& hint : ticket->hints) {
    // IPv4 and IPv6 hints with the same port leave one entry in the set, which lets callers expect
    // a size of 1.
    if (const auto* v4 = std::get_if<lumbrel_core::ticket::address_hint::Ipv4>(&hint)) ports.insert(v4->port);
    if (const auto* v6 = std::get_if<lumbrel_core::ticket::address_hint::Ipv6>(&hint)) ports.insert(v6->port);
  }
  return ports;
}

}  // namespace lumbrel_app::serving::testing

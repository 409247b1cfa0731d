// The address hints a new link carries, from the serving endpoint's addresses.
#pragma once

#include <set>
#include <vector>

#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/net/addr.hpp"

namespace lumbrel_core::ticket {

// Every relay URL, then every direct address that is not a private one, then the private
// ones, each group in ascending order;
// at most 8 in all, so a link never fails for having too many.
std::vector<AddressHint> collect_address_hints(const std::set<platform::net::TransportAddr>& addrs);

}  // namespace lumbrel_core::ticket

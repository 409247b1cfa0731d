// The addresses at which this device's sockets can be reached, from the interfaces.
#pragma once

#include <ifaddrs.h>

#include <set>
#include <vector>

#include "platform/net/addr.hpp"

namespace platform::net {

// For each bound socket: its own address when bound to one; when bound to the unspecified
// address, every address of the same family on an interface that is up, with the socket's
// port. Link-local IPv6 addresses are left out (they need a scope no peer can use), and so
// are loopback addresses unless no other address is found.
std::set<TransportAddr> local_socket_addrs(const std::vector<SocketAddr>& bound);

}  // namespace platform::net

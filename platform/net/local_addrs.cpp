/*
 * Lists the interface addresses once, then expands each wildcard-bound socket against that list,
 * while sockets bound to a specific address pass straight through. If the interfaces cannot be
 * read, wildcard sockets simply contribute nothing.
 */
#include "platform/net/local_addrs.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace platform::net {

namespace {

bool is_link_local_v6(const asio::ip::address_v6& a) { return a.is_link_local(); }

}  // namespace

std::set<TransportAddr> local_socket_addrs(const std::vector<SocketAddr>& bound) {
  std::vector<asio::ip::address> iface;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs may return entries without an address, so the null test must come before the
      // family is read.
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        iface.emplace_back(asio::ip::address_v4(b));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        iface.emplace_back(asio::ip::address_v6(b));
      }
    }
    freeifaddrs(list);
  }
  std::set<TransportAddr> out;
  std::set<TransportAddr> loopback;
  for (const auto& s : bound) {
    if (!s.address().is_unspecified()) {
      out.insert(s);
      continue;
    }
    for (const auto& a : iface) {
      // A socket bound to :: gets IPv6 addresses only, even if it also accepts IPv4.
      if (a.is_v4() != s.address().is_v4()) continue;
      if (a.is_v6() && (is_link_local_v6(a.to_v6()) || a.to_v6().is_v4_mapped())) continue;
      if (a.is_loopback()) {
        loopback.insert(SocketAddr(a, s.port()));
        continue;
      }
      out.insert(SocketAddr(a, s.port()));
    }
  }
  // Loopback is a fallback for the whole result, not per socket: one other address from any socket
  // drops them all.
  if (out.empty()) return loopback;
  return out;
}

}  // namespace platform::net

// Programs that tests start speak only on loopback. A test program that
// starts children through child.hpp enters, before main, a network
// namespace of its own in which only `lo` exists and is up (as `unshare -n`
// and `ip link set lo up` make; it needs root, as CI runs). The test and
// every program it starts share that network, so they reach each other on
// 127.0.0.1 and ::1 and nothing beyond the machine; a program's links carry
// only loopback addresses there.
//
// `off_loopback` is the harness's check of that: what of a running child
// would reach beyond loopback. A test that builds a network of its own (see
// platform/net/testing/testnet.py) names its networks, and their addresses
// count as its own too.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::testing {

// A network of a test's own, "192.168.58.0/24" or "fd58::/64".
struct OwnNetwork {
  std::vector<unsigned char> bytes;  // 4 or 16, network byte order
  int prefix = 0;
  static std::optional<OwnNetwork> parse(std::string_view cidr);
  // `a` (4 or 16 bytes; an IPv4-mapped IPv6 address as its IPv4 one) is in it.
  bool contains(const std::vector<unsigned char>& a) const;
};

// Why the loopback-only network could not be made; nullopt when this
// program runs in it.
const std::optional<std::string>& loopback_network_failure();

// What of process `pid` is not on loopback, one line each: an interface of
// its network other than `lo`, or a TCP or UDP socket of its own whose local
// or remote address is neither loopback nor unset. Empty when all is on
// loopback (or the process is gone). With `own` networks, interfaces are the
// test's own and so is every socket address inside one of them.
std::vector<std::string> off_loopback(int pid, const std::vector<OwnNetwork>& own = {});

// The lines of one socket table in the form of /proc/<pid>/net/{tcp,udp}[6]
// (`table` names it in the lines) for the sockets whose inode is in
// `inodes`, as `off_loopback` reports them.
std::vector<std::string> off_loopback_sockets(std::string_view table, std::string_view text,
                                              const std::set<unsigned long>& inodes,
                                              const std::vector<OwnNetwork>& own = {});

}  // namespace platform::shell::testing

// Programs that tests start speak only on loopback. A test program that
// starts children through child.hpp enters, before main, a network
// namespace of its own in which only `lo` exists and is up (as `unshare -n`
// and `ip link set lo up` make; it needs root, as CI runs). The test and
// every program it starts share that network, so they reach each other on
// 127.0.0.1 and ::1 and nothing beyond the machine; a program's links carry
// only loopback addresses there.
//
// `off_loopback` is the harness's check of that: what of a running child
// would reach beyond loopback.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::testing {

// Why the loopback-only network could not be made; nullopt when this
// program runs in it.
const std::optional<std::string>& loopback_network_failure();

// What of process `pid` is not on loopback, one line each: an interface of
// its network other than `lo`, or a TCP or UDP socket of its own whose local
// or remote address is neither loopback nor unset. Empty when all is on
// loopback (or the process is gone).
std::vector<std::string> off_loopback(int pid);

// The lines of one socket table in the form of /proc/<pid>/net/{tcp,udp}[6]
// (`table` names it in the lines) for the sockets whose inode is in
// `inodes`, as `off_loopback` reports them.
std::vector<std::string> off_loopback_sockets(std::string_view table, std::string_view text,
                                              const std::set<unsigned long>& inodes);

}  // namespace platform::shell::testing

// Network paths of a connection and the events of their changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/net/addr.hpp"

namespace platform::net {

struct PathInfo {
  std::uint64_t id = 0;          // unique among the paths of one connection
  TransportAddr remote;          // the peer's address on this path
  PathKind kind = PathKind::direct;
  bool selected = false;         // the path the connection sends on now
  std::uint64_t rx_bytes = 0;    // bytes received over this path (UDP payload)
  std::uint64_t tx_bytes = 0;    // bytes sent over this path (UDP payload)
  std::optional<std::chrono::nanoseconds> rtt;  // smoothed round-trip time, once known
};

// The selected path changed to `path_id`.
struct PathSelected {
  std::uint64_t path_id;
};
// A path was added to the connection.
struct PathOpened {
  PathInfo path;
};
// A path ended; `path` holds its final counters.
struct PathEnded {
  PathInfo path;
};
using PathEvent = std::variant<PathSelected, PathOpened, PathEnded>;

}  // namespace platform::net

// The local-network task of one connection: it marks the connection as
// declined when, for 10 seconds, the connection runs over a relay, the peer's
// addresses show it on this device's local network, and the probe says that
// local-network access is declined. It runs beside each served reader
// connection and beside the receiving side's connection to the owner.
//
// One tick every 10 seconds (the first at once); the address comparison and
// the probe run only while the connection is relayed. The task ends when the
// connection closes, or when its caller stops it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "lumbrel-core/local_network/declined/declined.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_core::transport::quay::local_network {

using IpAddr = asio::ip::address;
using Clock = std::chrono::steady_clock;

// Whether two devices with these addresses share a local network.
bool same_local_network(const std::vector<IpAddr>& ours, const std::vector<IpAddr>& theirs);

// Whether the peer is on this device's local network, from the endpoint's
// own addresses and what it knows of the peer's.
bool local_network_watch(const platform::net::Endpoint& endpoint, const platform::net::NodeId& peer);

struct LocalNetworkTiming {
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  std::chrono::nanoseconds hold = std::chrono::seconds(10);
};

// One tick's decision: the condition held at `tick` or not; answers the new
// mark when it differs from the one published.
class DeclinedMark {
 public:
  explicit DeclinedMark(std::chrono::nanoseconds hold) : hold_(hold) {}
  std::optional<bool> step(Clock::time_point tick, bool condition);
  bool published() const { return published_; }

 private:
  std::chrono::nanoseconds hold_;
  std::optional<Clock::time_point> relay_since_;
  bool published_ = false;
};

// Publishes a changed mark (serving side: the connection in `declined`;
// receiving side: the fetcher's watch).
using DeclinedPublish = std::function<void(bool)>;

asio::awaitable<void> local_network_task(platform::net::Connection connection, platform::net::Endpoint endpoint,
                                         std::shared_ptr<::lumbrel_core::local_network::declined::SharedProbe> probe,
                                         DeclinedPublish publish, LocalNetworkTiming timing = {});

}  // namespace lumbrel_core::transport::quay::local_network

// What the tests of connections through a relay share: endpoints on loopback with one relay
// as their home, an echo server and a client connected to it through that relay, and
// looking at a connection's paths.
#pragma once

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/endpoint.hpp"
#include "platform/net/test_support.hpp"
#include "relay/test_support.hpp"

namespace relay::testing {

inline constexpr std::string_view echo_alpn = "test/echo/1";

// Bound to 127.0.0.1; `relays_on` false binds it with relays off.
inline platform::net::EndpointOptions path_options(const std::string& relay_url, bool relays_on, bool punching,
                                                   std::vector<std::string> alpns = {}) {
  platform::net::EndpointOptions o(platform::net::SecretKey::generate());
  o.bind_addrs = {platform::net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  o.alpns = std::move(alpns);
  o.transport.hole_punching = punching;
  if (relays_on) {
    o.relay_mode.kind = platform::net::RelayMode::Kind::custom;
    o.relay_mode.extra.push_back(*platform::net::RelayUrl::parse(relay_url));
  } else {
    o.relay_mode.kind = platform::net::RelayMode::Kind::disabled;
  }
  return o;
}

// Waits until `ready` holds, looking often; false after `limit`.
inline asio::awaitable<bool> until(std::function<bool()> ready, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await platform::net::testing::sleep_for(10ms);
  }
  co_return true;
}

inline platform::net::TransportAddr relay_addr(const std::string& url) {
  return platform::net::TransportAddr(*platform::net::RelayUrl::parse(url));
}

inline bool names_relay(const platform::net::Endpoint& ep, const std::string& url) {
  return ep.local_addrs().contains(relay_addr(url));
}

inline platform::net::Bytes pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
  return platform::net::Bytes::from_vector(std::move(v));
}

inline std::optional<platform::net::PathInfo> selected(const platform::net::Connection& c) {
  for (const auto& p : c.paths()) {
    if (p.selected) return p;
  }
  return std::nullopt;
}

// Bytes received over the paths of `kind`.
inline std::uint64_t rx_of(const platform::net::Connection& c, platform::net::PathKind kind) {
  std::uint64_t n = 0;
  for (const auto& p : c.paths()) {
    if (p.kind == kind) n += p.rx_bytes;
  }
  return n;
}

struct EchoPair {
  platform::net::Endpoint server;
  platform::net::Endpoint client;
  platform::net::Connection conn;  // the client's, to the server

  void close() {
    client.close();
    server.close();
  }
};

// An echo server and a client, both with `url` as their home relay; once the server's
// addresses name the relay, the client connects to it by `direct` and the relay. Nullopt
// (and a failure) when a step fails.
inline asio::awaitable<std::optional<EchoPair>> echo_pair(asio::any_io_executor ex, std::string url, bool punching,
                                                          std::set<platform::net::TransportAddr> direct = {}) {
  auto server = platform::net::Endpoint::bind(ex, path_options(url, true, punching, {std::string(echo_alpn)}));
  auto client = platform::net::Endpoint::bind(ex, path_options(url, true, punching));
  EXPECT_TRUE(server && client);
  if (!server || !client) co_return std::nullopt;
  asio::co_spawn(ex, platform::net::testing::echo_server(*server), asio::detached);
  // The home relay joins the address set once it answers, so links carry it.
  const bool up = co_await until([&] { return names_relay(*server, url); });
  EXPECT_TRUE(up);
  if (!up) co_return std::nullopt;
  direct.insert(relay_addr(url));
  const platform::net::NodeAddr to(server->node_id(), std::move(direct));
  auto conn = co_await client->connect(to, echo_alpn);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
  if (!conn) co_return std::nullopt;
  co_return EchoPair{std::move(*server), std::move(*client), std::move(*conn)};
}

}  // namespace relay::testing

// A connection that began through a relay finds the direct path by hole punching and moves
// onto it; its paths say so truly. On loopback: both ends' candidates answer.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "platform/net/endpoint.hpp"
#include "platform/net/test_support.hpp"
#include "relay/test_support.hpp"

namespace relay {
namespace {

using asio::awaitable;
using platform::net::Bytes;
using platform::net::Connection;
using platform::net::Endpoint;
using platform::net::EndpointOptions;
using platform::net::NodeAddr;
using platform::net::PathKind;
using platform::net::PathInfo;
using platform::net::RelayMode;
using platform::net::RelayUrl;
using platform::net::SecretKey;
using platform::net::SocketAddr;
using platform::net::TransportAddr;
using platform::net::testing::echo_once;
using platform::net::testing::echo_server;
using platform::net::testing::sleep_for;
using namespace std::chrono_literals;

constexpr std::string_view echo_alpn = "test/echo/1";
const bool logging = platform::log::install_default().has_value();

EndpointOptions options(const std::string& relay_url, bool punching, std::vector<std::string> alpns = {}) {
  EndpointOptions o(SecretKey::generate());
  o.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  o.alpns = std::move(alpns);
  o.transport.hole_punching = punching;
  o.relay_mode.kind = RelayMode::Kind::custom;
  o.relay_mode.extra.push_back(*RelayUrl::parse(relay_url));
  return o;
}

awaitable<bool> until(std::function<bool()> ready, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

Bytes pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
  return Bytes::from_vector(std::move(v));
}

std::optional<PathInfo> selected(const Connection& c) {
  for (const auto& p : c.paths()) {
    if (p.selected) return p;
  }
  return std::nullopt;
}

std::uint64_t rx_of(const Connection& c, PathKind kind) {
  std::uint64_t n = 0;
  for (const auto& p : c.paths()) {
    if (p.kind == kind) n += p.rx_bytes;
  }
  return n;
}

TEST(PunchedPath, ARelayedConnectionGoesDirectAndCarriesMostBytesThere) {
  testing::Relay relay;
  const auto url = relay.url();
  platform::net::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto server = Endpoint::bind(ex, options(url, true, {std::string(echo_alpn)}));
        auto client = Endpoint::bind(ex, options(url, true));
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;
        asio::co_spawn(ex, echo_server(*server), asio::detached);
        const bool up = co_await until([&] { return server->local_addrs().contains(TransportAddr(*RelayUrl::parse(url))); });
        EXPECT_TRUE(up);
        // Only the relay named: the connection can begin nowhere else.
        const NodeAddr to(server->node_id(), {TransportAddr(*RelayUrl::parse(url))});
        auto conn = co_await client->connect(to, echo_alpn);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
        if (!conn) co_return;
        auto events = conn->path_events();
        const auto first = selected(*conn);
        EXPECT_TRUE(first && first->kind == PathKind::relay);

        const bool direct = co_await until([&] {
          const auto p = selected(*conn);
          return p && p->kind == PathKind::direct;
        });
        EXPECT_TRUE(direct);
        if (!direct) co_return;
        const auto now = selected(*conn);
        EXPECT_EQ(now->remote, TransportAddr(server->bound_sockets().front()));
        // The change was told: a path opened and was selected.
        bool opened = false, chosen = false;
        while (!(opened && chosen)) {
          auto e = co_await events.next();
          if (!e) break;
          if (const auto* o = std::get_if<platform::net::PathOpened>(&*e)) opened = o->path.kind == PathKind::direct;
          if (const auto* s = std::get_if<platform::net::PathSelected>(&*e)) chosen = s->path_id == now->id;
        }
        EXPECT_TRUE(opened && chosen);

        const auto relayed_before = rx_of(*conn, PathKind::relay);
        const Bytes data = pattern(8 << 20);
        EXPECT_EQ(co_await echo_once(*conn, data), data);
        // The relay path is kept, and reported with what it carried.
        EXPECT_EQ(conn->paths().size(), 2u);
        EXPECT_GT(rx_of(*conn, PathKind::direct), std::uint64_t(8) << 20);
        EXPECT_LT(rx_of(*conn, PathKind::relay) - relayed_before, std::uint64_t(1) << 20);
        client->close();
        server->close();
      },
      2, std::chrono::seconds(120));
}

TEST(PunchedPath, WithHolePunchingOffTheConnectionStaysOnTheRelay) {
  testing::Relay relay;
  const auto url = relay.url();
  platform::net::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto server = Endpoint::bind(ex, options(url, false, {std::string(echo_alpn)}));
        auto client = Endpoint::bind(ex, options(url, false));
        EXPECT_TRUE(server && client);
        if (!server || !client) co_return;
        asio::co_spawn(ex, echo_server(*server), asio::detached);
        const bool up = co_await until([&] { return server->local_addrs().contains(TransportAddr(*RelayUrl::parse(url))); });
        EXPECT_TRUE(up);
        const NodeAddr to(server->node_id(), {TransportAddr(*RelayUrl::parse(url))});
        auto conn = co_await client->connect(to, echo_alpn);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        const Bytes data = pattern(4 << 20);
        EXPECT_EQ(co_await echo_once(*conn, data), data);
        const auto p = conn->paths();
        EXPECT_EQ(p.size(), 1u);
        EXPECT_TRUE(selected(*conn) && selected(*conn)->kind == PathKind::relay);
        EXPECT_EQ(relay.server->stats().forwarded > 0, true);
        client->close();
        server->close();
      },
      2, std::chrono::seconds(120));
}

}  // namespace
}  // namespace relay

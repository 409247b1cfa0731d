// Endpoints that reach each other through a relay on loopback: the relayed path of a
// connection, the home relay in the address set, relays off, and a relay that restarts.
#include <gtest/gtest.h>

#include "relay/path_test_support.hpp"

namespace relay {
namespace {

using asio::awaitable;
using platform::net::Bytes;
using platform::net::Connection;
using platform::net::Endpoint;
using platform::net::NodeAddr;
using platform::net::PathKind;
using platform::net::SocketAddr;
using platform::net::TransportAddr;
using platform::net::testing::echo_once;
using testing::echo_alpn;
using testing::names_relay;
using testing::path_options;
using testing::pattern;
using testing::relay_addr;
using testing::until;
using namespace std::chrono_literals;

// LUMBREL_LOG=info shows both ends' relay lines.
const bool relayed_logging = platform::log::install_default().has_value();

RelayLimits roomy_limits() {
  RelayLimits l;
  l.handshake_timeout = 2s;
  return l;
}

// `echo_once` that says when it is done through `done`, once `out` holds the answer.
awaitable<void> echo_into(Connection c, Bytes data, std::shared_ptr<Bytes> out,
                          std::shared_ptr<std::atomic<bool>> done) {
  *out = co_await echo_once(c, std::move(data));
  done->store(true, std::memory_order_release);
}

std::uint64_t rx_bytes(const Connection& c) {
  const auto p = c.paths();
  return p.empty() ? std::uint64_t(0) : p[0].rx_bytes;
}

// A UDP port that takes datagrams and never answers: a direct address behind a NAT.
struct BlackHole {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  SocketAddr addr() const { return sock.local_endpoint(); }
};

TEST(RelayedPath, ConnectsThroughTheHomeRelayWhenTheDirectAddressDoesNotAnswer) {
  testing::Relay relay(roomy_limits());
  const auto url = relay.url();
  BlackHole hole;
  platform::net::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    // Hole punching off: this looks at the relayed path itself. (Named: g++ 12 cannot keep a
    // braced list's array alive across a co_await.)
    const std::set<TransportAddr> unanswered{TransportAddr(hole.addr())};
    auto pair = co_await testing::echo_pair(ex, url, false, unanswered);
    if (!pair) co_return;
    auto& conn = pair->conn;
    auto& server = pair->server;
    auto& client = pair->client;
    const Bytes data = pattern(3 << 20);
    EXPECT_EQ(co_await echo_once(conn, data), data);

    const auto paths = conn.paths();
    EXPECT_EQ(paths.size(), 1u);
    if (!paths.empty()) {
      EXPECT_TRUE(paths[0].selected);
      EXPECT_EQ(paths[0].kind, PathKind::relay);
      EXPECT_EQ(paths[0].remote, relay_addr(url));
      EXPECT_GT(paths[0].rx_bytes, std::uint64_t(3) << 20);
    }
    // The relayed dialler's address is not taken as a direct one.
    EXPECT_TRUE(server.remote_addrs(client.node_id()).empty());
    EXPECT_GT(relay.server->stats().forwarded, 0u);
    pair->close();
  });
}

TEST(RelayedPath, RelaysOffMeansNoRelayConnectionAndNoRelayDialled) {
  testing::Relay relay(roomy_limits());
  const auto url = relay.url();
  platform::net::testing::run([&](asio::any_io_executor ex) -> awaitable<void> {
    auto server = Endpoint::bind(ex, path_options(url, true, false, {std::string(echo_alpn)}));
    const bool waited2 = co_await until([&] { return names_relay(*server, url); });
    EXPECT_TRUE(waited2);
    const std::uint64_t clients_before = relay.server->stats().clients;

    auto off = Endpoint::bind(ex, path_options(url, false, false, {std::string(echo_alpn)}));
    EXPECT_TRUE(off);
    if (!off) co_return;
    NodeAddr to(server->node_id(), {relay_addr(url)});
    auto conn = co_await off->connect(to, echo_alpn);
    EXPECT_FALSE(conn);
    if (conn) co_return;
    EXPECT_EQ(conn.error().message(),
              "no direct address of node " + server->node_id().short_hex() + " is known (relays are off)");
    EXPECT_FALSE(names_relay(*off, url));
    EXPECT_EQ(relay.server->stats().clients, clients_before);
    off->close();
    server->close();
  });
}

TEST(RelayedPath, ATransferGoesOnWhenTheRelayRestarts) {
  testing::Relay relay(roomy_limits());
  const auto url = relay.url();
  const auto port = relay.server->local_endpoint().port();
  platform::net::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto pair = co_await testing::echo_pair(ex, url, false);
        if (!pair) co_return;
        auto& conn = pair->conn;

        const Bytes data = pattern(24 << 20);
        // The echo runs on its own; `done` tells when `back` holds what came back.
        auto back = std::make_shared<Bytes>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, echo_into(conn, data, back, done), asio::detached);
        // Mid-transfer: the relay goes and comes back at the same address with the same key.
        const bool waited4 = co_await until([&] { return rx_bytes(conn) > (2u << 20); });
        EXPECT_TRUE(waited4);
        relay.server->stop();
        const auto at_stop = rx_bytes(conn);
        relay.start(roomy_limits(), port);
        const bool waited5 = co_await until([&] { return done->load(std::memory_order_acquire); }, 100s);
        EXPECT_TRUE(waited5);
        EXPECT_EQ(*back, data);
        EXPECT_GT(rx_bytes(conn), at_stop);
        EXPECT_FALSE(conn.close_reason().has_value());
        pair->close();
      },
      2, std::chrono::seconds(120));
}

}  // namespace
}  // namespace relay

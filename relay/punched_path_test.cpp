// A connection that began through a relay finds the direct path by hole punching and moves
// onto it; its paths say so truly. On loopback: both ends' candidates answer.
#include <gtest/gtest.h>

#include "relay/path_test_support.hpp"

namespace relay {
namespace {

using asio::awaitable;
using platform::net::Bytes;
using platform::net::PathKind;
using platform::net::TransportAddr;
using platform::net::testing::echo_once;
using testing::pattern;
using testing::rx_of;
using testing::selected;
using testing::until;
using namespace std::chrono_literals;

const bool logging = platform::log::install_default().has_value();

TEST(PunchedPath, ARelayedConnectionGoesDirectAndCarriesMostBytesThere) {
  testing::Relay relay;
  platform::net::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        // Only the relay named: the connection can begin nowhere else.
        auto pair = co_await testing::echo_pair(ex, relay.url(), true);
        if (!pair) co_return;
        auto& conn = pair->conn;
        auto events = conn.path_events();
        const auto first = selected(conn);
        EXPECT_TRUE(first && first->kind == PathKind::relay);

        const bool direct = co_await until([&] {
          const auto p = selected(conn);
          return p && p->kind == PathKind::direct;
        });
        EXPECT_TRUE(direct);
        if (!direct) co_return;
        const auto now = selected(conn);
        EXPECT_EQ(now->remote, TransportAddr(pair->server.bound_sockets().front()));
        // The change was told: a path opened and was selected.
        bool opened = false, chosen = false;
        while (!(opened && chosen)) {
          auto e = co_await events.next();
          if (!e) break;
          if (const auto* o = std::get_if<platform::net::PathOpened>(&*e)) opened = o->path.kind == PathKind::direct;
          if (const auto* s = std::get_if<platform::net::PathSelected>(&*e)) chosen = s->path_id == now->id;
        }
        EXPECT_TRUE(opened && chosen);

        const auto relayed_before = rx_of(conn, PathKind::relay);
        const Bytes data = pattern(8 << 20);
        EXPECT_EQ(co_await echo_once(conn, data), data);
        // The relay path is kept, and reported with what it carried.
        EXPECT_EQ(conn.paths().size(), 2u);
        EXPECT_GT(rx_of(conn, PathKind::direct), std::uint64_t(8) << 20);
        EXPECT_LT(rx_of(conn, PathKind::relay) - relayed_before, std::uint64_t(1) << 20);
        pair->close();
      },
      2, std::chrono::seconds(120));
}

TEST(PunchedPath, WithHolePunchingOffTheConnectionStaysOnTheRelay) {
  testing::Relay relay;
  platform::net::testing::run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto pair = co_await testing::echo_pair(ex, relay.url(), false);
        if (!pair) co_return;
        auto& conn = pair->conn;
        const Bytes data = pattern(4 << 20);
        EXPECT_EQ(co_await echo_once(conn, data), data);
        EXPECT_EQ(conn.paths().size(), 1u);
        EXPECT_TRUE(selected(conn) && selected(conn)->kind == PathKind::relay);
        EXPECT_GT(relay.server->stats().forwarded, 0u);
        pair->close();
      },
      2, std::chrono::seconds(120));
}

}  // namespace
}  // namespace relay

// The endpoint's own addresses (no bind addresses given): both families on
// one port, a port given bound again, and a given port that another socket
// holds failing the bind so that its holder can choose another.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/endpoint.hpp"
#include "platform/net/test_support.hpp"

namespace platform::net {
namespace {

using asio::awaitable;
using testing::run;

std::expected<Endpoint, BindError> bind_on(asio::any_io_executor ex, std::uint16_t port) {
  EndpointOptions o(SecretKey::generate());
  o.port = port;
  return Endpoint::bind(std::move(ex), std::move(o));
}

void expect_one_port(const Endpoint& ep, std::uint16_t port) {
  for (const auto& s : ep.bound_sockets()) EXPECT_EQ(s.port(), port) << s.address().to_string();
}

TEST(DefaultPort, BothFamiliesShareOnePortAndAPortHeldElsewhereFailsTheBind) {
  run([](asio::any_io_executor ex) -> awaitable<void> {
    auto fresh = bind_on(ex, 0);
    EXPECT_TRUE(fresh);
    if (!fresh) co_return;
    const auto bound = fresh->bound_sockets();
    const std::uint16_t port = bound.front().port();
    EXPECT_NE(port, 0);
    expect_one_port(*fresh, port);
    fresh->close();

    auto again = bind_on(ex, port);
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->bound_sockets().size(), bound.size());
    expect_one_port(*again, port);
    again->close();

    // Another socket holds the port in the family bound last.
    asio::ip::udp::socket holder(ex, SocketAddr(bound.back().address(), port));
    auto taken = bind_on(ex, port);
    EXPECT_FALSE(taken);
    if (taken) co_return;
    const auto* socket = taken.error().get<BindError::Socket>();
    EXPECT_TRUE(socket);
    if (socket) {
      EXPECT_EQ(socket->error.raw_os_error(), EADDRINUSE);
    }
  });
}

}  // namespace
}  // namespace platform::net

// Port mapping on a machine without a gateway: run in a network of only loopback (see
// platform/shell/testing/loopback_only.sh), where no router answers and every address is a
// private one. The test network with a real router daemon is app/serving/mod/behind_router_test.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/log/testing/capture.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/net/port_map.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::net {
namespace {

namespace rt = platform::runtime;
using Kind = PortMapState::Kind;

// This process's network has no interface but `lo`.
bool only_loopback_here() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int n = 0;
  for (; std::getline(dev, line); ++n) {
    const auto colon = line.find(':');
    if (n < 2 || colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != "lo") return false;
  }
  return n > 2;
}

Endpoint bind_mapping(const rt::Runtime& runtime, std::vector<std::string> alpns) {
  EndpointOptions o(SecretKey::generate());
  o.alpns = std::move(alpns);
  o.map_port = true;
  return Endpoint::bind(runtime.executor(), std::move(o)).value();
}

TEST(PortMap, WithoutAGatewayTheAddressesStayAsTheyAreAndTheStateSaysUnreachable) {
  if (!only_loopback_here()) GTEST_SKIP() << "run by loopback_only.sh, never where a real router could answer";
  platform::log::testing::CaptureLog log("info");
  rt::RuntimeOptions two;
  two.worker_threads = 2;
  rt::Runtime runtime(two);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto serving = bind_mapping(runtime, {"test/1"});
    auto dialling = bind_mapping(runtime, {});
    // Known at once: the mapping never holds back the first addresses.
    const auto first = serving.local_addrs();
    EXPECT_FALSE(first.empty());
    auto state = serving.watch_port_map();
    while (state.borrow()->kind == Kind::looking) {
      const bool more = co_await state.changed();
      if (!more) break;
    }
    EXPECT_EQ(state.borrow()->kind, Kind::unreachable);
    EXPECT_FALSE(state.borrow()->outside);
    EXPECT_EQ(serving.local_addrs(), first);
    // An endpoint that only dials never looked for a gateway.
    EXPECT_EQ(dialling.watch_port_map().borrow()->kind, Kind::looking);
    serving.close();
    dialling.close();
  }());
  EXPECT_EQ(log.count("no gateway answered and every address of this computer is a private one"), 1u);
  EXPECT_EQ(log.count("reachable from outside this network"), 0u);
}

// Run inside the home host of app/serving/mod/behind_upnp_router_test.py, which names the
// router's outside address and this host's global IPv6 address.
TEST(PortMap, BehindARouterThePortIsMappedAndAPinholeOpenedToTheGlobalAddress) {
  const char* outside = std::getenv("LUMBREL_TEST_ROUTER_OUTSIDE");
  const char* global = std::getenv("LUMBREL_TEST_GLOBAL_V6");
  if (!outside || !global) GTEST_SKIP() << "run by behind_upnp_router_test.py inside its test network";
  platform::log::testing::CaptureLog log("info");
  rt::RuntimeOptions two;
  two.worker_threads = 2;
  rt::Runtime runtime(two);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto serving = bind_mapping(runtime, {"test/1"});
    auto state = serving.watch_port_map();
    while (!state.borrow()->outside || !state.borrow()->pinhole) {
      const bool more = co_await state.changed();
      if (!more) break;
    }
    const PortMapState now = *state.borrow();
    const auto port = serving.bound_sockets().front().port();
    EXPECT_EQ(now.kind, Kind::mapped);
    EXPECT_EQ(now.outside, SocketAddr(asio::ip::make_address(outside), port));
    EXPECT_EQ(now.pinhole, SocketAddr(asio::ip::make_address(global), port));
    std::cout << "mapped " << port << std::endl;
    serving.close();
  }());
  EXPECT_EQ(log.count("reachable from outside this network at ["), 1u);
}

TEST(PortMap, PrivateAddressesAreTheOnesNoPeerOnTheInternetReaches) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.1.2.3", true},      {"172.16.0.1", true},    {"172.31.255.1", true},  {"172.32.0.1", false},
      {"192.168.1.1", true},   {"192.169.1.1", false},  {"100.64.0.1", true},    {"100.128.0.1", false},
      {"169.254.9.9", true},   {"127.0.0.1", true},     {"0.0.0.0", true},       {"11.58.0.1", false},
      {"8.8.8.8", false},      {"::1", true},           {"fe80::1", true},       {"fd12::1", true},
      {"fc00::1", true},       {"2001:db8::1", false},  {"::ffff:10.0.0.1", true}, {"::ffff:11.0.0.1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_private_address(asio::ip::make_address(text)), expected) << text;
  }
}

}  // namespace
}  // namespace platform::net

// Port mapping on a machine without a gateway: run in a network of only loopback (see
// platform/shell/testing/loopback_only.sh), where no router answers and every address is a
// private one. The test network with a real router daemon is app/serving/mod/behind_router_test.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "platform/log/testing/capture.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/net/gateway.hpp"
#include "platform/net/port_map.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/watch.hpp"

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

// A gateway's IPv6 firewall kept in memory: it sees this machine at `sees` when it is looked
// for, and keeps the pinholes opened until they are closed.
struct FakeFirewallGateway {
  std::mutex mu;
  asio::ip::address_v6 sees;
  std::map<std::string, detail::Pinhole> open;
  std::vector<std::string> closed;
  int found = 0;
  int next_id = 0;

  int looked_up() {
    std::lock_guard lock(mu);
    return found;
  }

  std::vector<asio::ip::address> open_for() {
    std::lock_guard lock(mu);
    std::vector<asio::ip::address> out;
    for (const auto& [id, p] : open) out.push_back(p.inside.address());
    return out;
  }
};

class FakeFirewall final : public detail::Firewall6 {
 public:
  explicit FakeFirewall(std::shared_ptr<FakeFirewallGateway> g) : g_(std::move(g)), own_(g_->sees) {}
  asio::ip::address_v6 own_address() const override { return own_; }
  std::optional<detail::Pinhole> open(std::uint16_t port, std::chrono::seconds lifetime) override {
    std::lock_guard lock(g_->mu);
    detail::Pinhole p{SocketAddr(asio::ip::address(own_), port), std::to_string(++g_->next_id), lifetime};
    g_->open[p.id] = p;
    return p;
  }
  bool renew(const detail::Pinhole& p, std::chrono::seconds) override {
    std::lock_guard lock(g_->mu);
    return g_->open.contains(p.id);
  }
  void close(const detail::Pinhole& p) override {
    std::lock_guard lock(g_->mu);
    g_->open.erase(p.id);
    g_->closed.push_back(p.id);
  }

 private:
  std::shared_ptr<FakeFirewallGateway> g_;
  asio::ip::address_v6 own_;
};

TEST(PortMap, APinholeFollowsTheGlobalAddressTheGatewaySees) {
  if (!only_loopback_here()) GTEST_SKIP() << "run by loopback_only.sh, never where a real router could answer";
  rt::RuntimeOptions two;
  two.worker_threads = 2;
  rt::Runtime runtime(two);
  const std::uint16_t port = 4242;
  const auto v6 = [](const char* text) { return asio::ip::make_address_v6(text); };
  const auto at = [&](const char* text) { return TransportAddr(SocketAddr(asio::ip::make_address(text), port)); };
  auto gateway = std::make_shared<FakeFirewallGateway>();
  gateway->sees = v6("2001:db8:58::2");
  PortMapConfig cfg;
  // Long enough that no renewal or retry comes during the test: only a change of the
  // addresses moves the pinhole.
  cfg.lifetime = std::chrono::hours(1);
  cfg.retry = std::chrono::hours(1);
  cfg.find_firewall6 = [gateway](std::chrono::milliseconds) -> std::shared_ptr<detail::Firewall6> {
    {
      std::lock_guard lock(gateway->mu);
      ++gateway->found;
    }
    return std::make_shared<FakeFirewall>(gateway);
  };
  auto [addrs_tx, addrs_rx] = rt::watch::channel(std::set<TransportAddr>{at("192.168.58.2"), at("2001:db8:58::2")});
  auto [state_tx, state_rx] = rt::watch::channel(PortMapState{});
  auto on_change = [tx = std::make_shared<rt::watch::Sender<PortMapState>>(std::move(state_tx))](
                       const PortMapState& s) { tx->send_replace(s); };
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto mapper = PortMapper::start(runtime.executor(), 4343, cfg, on_change, PinholeTarget{port, addrs_rx});
    // Waits until the state's pinhole is `want` (bounded for the failing case only).
    auto pinhole_becomes = [&](std::optional<SocketAddr> want) -> asio::awaitable<bool> {
      const auto guard = rt::Clock::now() + std::chrono::seconds(30);
      while (state_rx.borrow_and_update()->pinhole != want) {
        auto woke = co_await rt::select(rt::on_changed(state_rx), rt::on_deadline(guard));
        if (woke.index() == 1) co_return false;
      }
      co_return true;
    };
    const auto hole = [&](const char* text) { return std::optional(SocketAddr(asio::ip::make_address(text), port)); };

    const bool opened = co_await pinhole_becomes(hole("2001:db8:58::2"));
    EXPECT_TRUE(opened);
    EXPECT_EQ(gateway->open_for(), std::vector{asio::ip::address(v6("2001:db8:58::2"))});

    // The global address changes (a new prefix, the outside address mapped beside it): the
    // gateway is asked once again, and the pinhole goes to the new one.
    const int found = gateway->looked_up();
    {
      std::lock_guard lock(gateway->mu);
      gateway->sees = v6("2001:db8:77::2");
    }
    addrs_tx.send_replace({at("192.168.58.2"), at("2001:db8:77::2"), at("11.58.0.1")});
    const bool moved = co_await pinhole_becomes(hole("2001:db8:77::2"));
    EXPECT_TRUE(moved) << "the pinhole stayed at the address that left";
    EXPECT_EQ(gateway->open_for(), std::vector{asio::ip::address(v6("2001:db8:77::2"))});
    EXPECT_EQ(gateway->looked_up(), found + 1);

    // A new temporary address the gateway sees the machine at, the old one still there: the
    // pinhole goes to the new one and the old one is closed.
    {
      std::lock_guard lock(gateway->mu);
      gateway->sees = v6("2001:db8:77::99");
    }
    addrs_tx.send_replace({at("192.168.58.2"), at("2001:db8:77::2"), at("2001:db8:77::99")});
    const bool rotated = co_await pinhole_becomes(hole("2001:db8:77::99"));
    EXPECT_TRUE(rotated);
    EXPECT_EQ(gateway->open_for(), std::vector{asio::ip::address(v6("2001:db8:77::99"))});

    // No global IPv6 address left: no pinhole.
    addrs_tx.send_replace({at("192.168.58.2"), at("fd00::2")});
    const bool gone = co_await pinhole_becomes(std::nullopt);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(gateway->open_for().empty());

    // One again: a pinhole again, and closed when the mapper stops.
    {
      std::lock_guard lock(gateway->mu);
      gateway->sees = v6("2001:db8:77::5");
    }
    addrs_tx.send_replace({at("192.168.58.2"), at("2001:db8:77::5")});
    const bool again = co_await pinhole_becomes(hole("2001:db8:77::5"));
    EXPECT_TRUE(again);
    mapper->stop();
    // The close after stop() runs on the blocking pool.
    const auto guard = rt::Clock::now() + std::chrono::seconds(30);
    while (!gateway->open_for().empty() && rt::Clock::now() < guard) co_await rt::sleep(std::chrono::milliseconds(10));
  }());
  EXPECT_TRUE(gateway->open_for().empty());
  std::lock_guard lock(gateway->mu);
  EXPECT_EQ(gateway->closed.size(), 4u) << "each pinhole left behind is closed";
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

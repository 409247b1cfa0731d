#include "app/serving/mod/tasks.hpp"

#include <gtest/gtest.h>

#include "app/serving/mod/counting_awake_test_util.hpp"
#include "app/testing/fakes.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_app::serving {
namespace {

namespace rt = platform::runtime;

TEST(ActivityPayload, KeysInOrderAndTheRelayHintOnlyWhenRelayedAndNotDeclined) {
  struct Case {
    bool only_relayed;
    bool declined;
    bool hint;
  };
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  const CofferId id = lumbrel_app::testing::fresh_coffer_id();
  for (const auto& c : cases) {
    ReaderActivity a;
    a.only_relayed = c.only_relayed;
    a.local_network_declined = c.declined;
    const Json payload = activity_payload(id, a);
    EXPECT_EQ(payload["relay_only"], c.hint ? Json(std::string(relay_hint)) : Json(nullptr));
    EXPECT_EQ(payload["local_network_declined"], c.declined);
  }
  ReaderActivity busy{3, 1'000'000, true, false, true, false};
  EXPECT_EQ(activity_payload(id, busy).dump(),
            "{\"coffer_id\":\"" + id.to_hex() +
                "\",\"readers\":3,\"bytes_per_second\":1000000,\"preparing\":true,\"relay_only\":null,"
                "\"giving_way\":true,\"local_network_declined\":false}");
  // Nothing is left out at zero.
  EXPECT_EQ(activity_payload(id, ReaderActivity{})["readers"], 0);
  EXPECT_EQ(activity_payload(id, ReaderActivity{})["bytes_per_second"], 0);
}

// Unreachable from outside only when the router mapped nothing, every address is a private
// one, and no home relay is connected (a connected one is among the endpoint's addresses).
TEST(UnreachableOutside, FollowsThePortMappingAndTheHomeRelay) {
  using platform::net::PortMapState;
  using platform::net::TransportAddr;
  const TransportAddr lan(platform::net::SocketAddr(asio::ip::make_address("192.168.1.20"), 4433));
  const TransportAddr relay(*platform::net::RelayUrl::parse("https://relay.example:8443"));
  struct Case {
    PortMapState::Kind kind;
    std::set<TransportAddr> addrs;
    bool unreachable;
  };
  const Case cases[] = {
      {PortMapState::Kind::unreachable, {lan}, true},
      {PortMapState::Kind::unreachable, {}, true},
      {PortMapState::Kind::unreachable, {relay, lan}, false},
      {PortMapState::Kind::unreachable, {relay}, false},
      {PortMapState::Kind::mapped, {lan}, false},
      {PortMapState::Kind::no_gateway, {lan}, false},
      {PortMapState::Kind::looking, {lan}, false},
  };
  for (const auto& c : cases) {
    PortMapState state;
    state.kind = c.kind;
    EXPECT_EQ(unreachable_outside(state, c.addrs), c.unreachable)
        << static_cast<int>(c.kind) << " with " << c.addrs.size() << " addresses";
  }
}

TEST(ReaderActivityBranch, ZeroTwoZeroGivesTwoEventsAndHoldsTheComputerAwakeBetween) {
  lumbrel_app::testing::AppFixture f;
  testing::CountingAwake counted;
  auto awake = counted.held;
  auto counting = counted.requester();
  const CofferId id = lumbrel_app::testing::fresh_coffer_id();
  f.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch::channel(ReaderActivity{5, 0, false, false, false, false});
    auto follow = rt::Handle::current().spawn(follow_reader_activity(*f.app, id, std::move(rx), counting));
    tx.send_replace(ReaderActivity{2, 100, false, false, false, false});
    EXPECT_TRUE(f.shell->wait_for("activity", 1));
    EXPECT_EQ(awake->load(), 1);
    tx.send_replace(ReaderActivity{0, 0, false, false, false, false});
    EXPECT_TRUE(f.shell->wait_for("activity", 2));
    EXPECT_EQ(awake->load(), 0);
    // The sender goes: the branch ends.
    { auto gone = std::move(tx); }
    auto ended = co_await follow.wait();
    EXPECT_TRUE(ended.has_value());
  }());
  std::vector<std::uint64_t> readers;
  for (const auto& e : f.shell->events()) {
    if (e.event == "activity") readers.push_back(e.payload["readers"].get<std::uint64_t>());
  }
  // The value present at subscription (5 readers) gave no event.
  EXPECT_EQ(readers, (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(counted.granted->load(), 1);
  // Each change redraws the picture alone, not the whole tray.
  EXPECT_EQ(f.desktop->tray_activity_shown(), 2);
  EXPECT_EQ(f.desktop->tray_refreshes(), 0);
}

TEST(ReaderActivityBranch, DroppedWhileReadersAreCountedLetsTheComputerSleep) {
  lumbrel_app::testing::AppFixture f;
  testing::CountingAwake counted;
  auto awake = counted.held;
  auto counting = counted.requester();
  f.run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch::channel(ReaderActivity{});
    auto follow =
        rt::Handle::current().spawn(follow_reader_activity(*f.app, lumbrel_app::testing::fresh_coffer_id(), std::move(rx), counting));
    tx.send_replace(ReaderActivity{1, 0, false, false, false, false});
    EXPECT_TRUE(f.shell->wait_for("activity", 1));
    EXPECT_EQ(awake->load(), 1);
    follow.abort();
    (void)co_await follow.wait();
    EXPECT_EQ(awake->load(), 0);
  }());
}

}  // namespace
}  // namespace lumbrel_app::serving

/*
 * Checks the address comparison, the timing of the mark and the caching of the shared probe
 * without a peer or real waiting. Times are passed in as ticks or read from a clock the test moves
 * by hand, so the results do not depend on the machine's speed.
 */
#include "lumbrel-core/transport/quay/local_network/local_network.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::local_network {
namespace {

using namespace std::chrono_literals;

std::vector<IpAddr> ips(std::initializer_list<const char*> list) {
  std::vector<IpAddr> out;
  // A malformed address makes this throw, so a typo fails the test instead of becoming an empty
  // address.
  for (const char* s : list) out.push_back(asio::ip::make_address(s));
  return out;
}

TEST(LocalNetwork, AddressComparisons) {
  struct Case {
    std::vector<IpAddr> ours, theirs;
    bool same;
  };
  const std::vector<Case> cases = {
      {ips({"10.0.0.5", "203.0.113.7"}), ips({"10.0.0.9", "198.51.100.2"}), false},  // different public
      {ips({"10.0.0.5", "203.0.113.7"}), ips({"10.0.0.9", "203.0.113.7"}), true},    // same public, same /24
      {ips({"192.168.1.10"}), ips({"192.168.1.10"}), false},                         // only our own address
      {ips({"172.16.4.2"}), ips({"172.16.4.200"}), true},
      {ips({"172.16.4.2"}), ips({"172.16.5.200"}), false},
      {ips({"fd00:1:2:3::1"}), ips({"fd00:1:2:3::99"}), true},
      {ips({"fd00:1:2:3::1"}), ips({"fe80::99"}), false},                          // link-local
      {ips({"127.0.0.1"}), ips({"127.0.0.2"}), false},                            // loopback is no network
      {ips({"192.168.1.10"}), {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(same_local_network(cases[i].ours, cases[i].theirs), cases[i].same) << "case " << i;
  }
}

TEST(LocalNetwork, MarkSetAtTheSecondTickAndClearedAtTheFirstFailure) {
  DeclinedMark mark(10s);
  const auto t = Clock::now();
  struct Step {
    std::chrono::seconds at;
    bool condition;
    std::optional<bool> published;
  };
  const std::vector<Step> steps = {
      {0s, true, std::nullopt}, {10s, true, true}, {20s, true, std::nullopt},
      {30s, false, false},      {40s, true, std::nullopt}, {50s, true, true},
  };
  // One mark goes through all steps, so their order matters. The run begun at 0 s reaches the hold
  // at 10 s, the false at 30 s clears the mark at once, and the run begun at 40 s has to last
  // until 50 s before the mark is set again.
  for (const auto& s : steps) EXPECT_EQ(mark.step(t + s.at, s.condition), s.published) << s.at.count();
}

TEST(LocalNetwork, ProbeAnswerIsCachedForFiveSeconds) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  platform::runtime::Runtime rt(o);
  std::atomic<int> runs{0};
  // The clock closure holds its own pointer to this time, so adding to it moves the probe's clock.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  ::lumbrel_core::local_network::declined::SharedProbe probe(
      [&]() -> std::uint8_t {
        ++runs;
        return 0;
      },
      [now] { return *now; });
  auto ask = [&] { return rt.spawn(probe.check()).blocking_join(); };
  EXPECT_EQ(ask(), 0);
  *now += 2s;
  EXPECT_EQ(ask(), 0);
  EXPECT_EQ(runs, 1);
  *now += 6s;
  EXPECT_EQ(ask(), 0);
  // The questions fall at 0, 2 and 8 s: the second is answered from the first run, the third is
  // past five seconds and runs the probe again.
  EXPECT_EQ(runs, 2);
  // The process-wide probe answers 1 here, which local_network_task does not count as declined.
  EXPECT_EQ(rt.spawn(::lumbrel_core::local_network::declined::process_probe()->check()).blocking_join(), 1);
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::local_network

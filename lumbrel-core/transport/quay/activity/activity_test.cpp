/*
 * Drives ActivityTicker with made-up instants counted from t0, so windows of 10 and 70 seconds are
 * tested without waiting. The fixture writes the counters directly, without the lock, because
 * everything there runs on one thread. Only the last test runs the real loop on a runtime.
 */
#include "lumbrel-core/transport/quay/activity/activity.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::activity {
namespace {

using namespace std::chrono_literals;

class ActivityTickerTest : public ::testing::Test {
 protected:
  Activity a = new_serving_state();
  platform::runtime::watch::Receiver<ReaderActivity> rx = a.sender->subscribe();
  int giving_way_calls = 0;
  bool giving_way = false;
  ActivityTicker ticker{a.counters, a.sender, [this] {
                          ++giving_way_calls;
                          return giving_way;
                        }};
  const Instant t0 = Clock::now();

  Counters& c() { return a.counters->counters; }
};

TEST_F(ActivityTickerTest, FirstTickAndUnchangedTicksWakeNobody) {
  // With no readers the result equals the all-zero value the watch already holds, so nothing is
  // published.
  EXPECT_EQ(ticker.tick(t0), ReaderActivity{});
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(giving_way_calls, 0);
  c().active[1] = 1;
  ticker.tick(t0 + 500ms);
  EXPECT_TRUE(rx.has_changed());
  rx.mark_unchanged();
  ticker.tick(t0 + 1s);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(ActivityTickerTest, RateOverTheLastTenSeconds) {
  c().active[1] = 1;
  // 1,000,000 bytes evenly over 4 s, then nothing.
  std::uint64_t rate_while_sending = 0;
  // Nine samples span 4 s: 1,000,000 bytes / 4 s = 250,000 per second. At 6 s the same total gives
  // about 166,666.
  for (int i = 0; i <= 8; ++i) {
    c().sent = 125'000u * static_cast<std::uint64_t>(i);
    rate_while_sending = ticker.tick(t0 + i * 500ms).bytes_per_second;
  }
  EXPECT_EQ(rate_while_sending, 250'000u);
  const std::uint64_t after_6s = ticker.tick(t0 + 6s).bytes_per_second;
  EXPECT_LT(after_6s, 250'000u);
  EXPECT_GT(after_6s, 0u);
  // Once the window holds only samples taken after the last byte.
  EXPECT_EQ(ticker.tick(t0 + 14'100ms).bytes_per_second, 0u);
}

TEST_F(ActivityTickerTest, PreparingForSeventySeconds) {
  c().active[1] = 1;
  c().not_ready_at = t0;
  EXPECT_TRUE(ticker.tick(t0 + 69'900ms).preparing);
  // Exactly 70 s is already too old.
  EXPECT_FALSE(ticker.tick(t0 + 70s).preparing);
  c().not_ready_at = t0 + 70s;
  EXPECT_TRUE(ticker.tick(t0 + 71s).preparing);
  // Sending after the not-ready mark ends preparing, though the mark is only 2 s old.
  c().sent_at = t0 + 71s;
  EXPECT_FALSE(ticker.tick(t0 + 72s).preparing);
}

TEST_F(ActivityTickerTest, NoReadersLeavesOnlyRelayAndRate) {
  c().relay_only = true;
  c().declined.insert(4);
  c().not_ready_at = t0;
  giving_way = true;
  auto v = ticker.tick(t0 + 1s);
  EXPECT_TRUE(v.only_relayed);
  EXPECT_FALSE(v.preparing || v.giving_way || v.local_network_declined);
  EXPECT_EQ(giving_way_calls, 0);

  c().active[1] = 1;
  v = ticker.tick(t0 + 2s);
  EXPECT_TRUE(v.giving_way && v.local_network_declined && v.preparing);
  c().direct = true;
  EXPECT_FALSE(ticker.tick(t0 + 3s).only_relayed);
}

TEST(ActivityLoop, PublishesWhatTheCountersShow) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  platform::runtime::Runtime rt(o);
  Activity a = new_serving_state();
  // Subscribing before the loop starts keeps its first publication from being missed.
  auto rx = a.sender->subscribe();
  a.counters->counters.active[7] = 1;
  auto loop = rt.spawn(activity_loop(a.counters, a.sender, [] { return true; }));
  const bool changed = rt.block_on([](platform::runtime::watch::Receiver<ReaderActivity>& r) -> asio::awaitable<bool> {
    co_return co_await r.changed();
  }(rx));
  EXPECT_TRUE(changed);
  const ReaderActivity seen = *rx.borrow();
  EXPECT_EQ(seen.readers, 1u);
  EXPECT_TRUE(seen.giving_way);
  loop.abort();
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::activity

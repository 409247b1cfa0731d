#include "lumbrel-core/download/fetch_decision/fetch_decision.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download::fetch_decision {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant(std::chrono::hours(1000));

TEST(RelayPacer, ABucketOfHalfASecondPaidBackInTime) {
  RelayPacer pacer = make_relay_pacer(8'000'000, 100, t0);
  EXPECT_EQ(pacer.rate, 1'000'000.0);
  EXPECT_EQ(pacer.tokens, 500'000.0);
  EXPECT_EQ(relay_pacer_take(pacer, 100 + 2'500'000, t0), 2s);
  // Half a second later the debt is half a second less.
  EXPECT_EQ(relay_pacer_take(pacer, 100 + 2'500'000, t0 + 500ms), 1500ms);

  EXPECT_EQ(make_relay_pacer(7, 0, t0).rate, 1.0);
  EXPECT_FALSE(make_relay_pacer(std::nullopt, 0, t0).last);

  RelayPacer idle = make_relay_pacer(8'000'000, 0, t0);
  EXPECT_EQ(relay_pacer_take(idle, 0, t0 + 1h), Nanos::zero());
  EXPECT_EQ(idle.tokens, 500'000.0);

  // A lower total charges nothing and keeps the larger one.
  RelayPacer back = make_relay_pacer(8'000'000, 1000, t0);
  EXPECT_EQ(relay_pacer_take(back, 10, t0), Nanos::zero());
  EXPECT_EQ(back.relay_total, 1000u);
  EXPECT_EQ(back.tokens, 500'000.0);
}

struct FakeClock {
  Instant at = t0;
  NowFn fn() {
    return [this] { return at; };
  }
};

TEST(FetchProgressClosure, WithoutPacingGoesOnUntilStopped) {
  FakeClock clock;
  auto shared = std::make_shared<FetchShared>(clock.fn());
  FetchProgress a{0, shared, [] { return std::uint64_t{1} << 40; }};
  for (std::uint64_t got : {1000u, 70'000u, 500'000u, 400'000u}) EXPECT_EQ(fetch_progress_closure(a, got), Nanos::zero());
  EXPECT_EQ(shared->bytes_since_step.load(), 500'000u);
  EXPECT_FALSE(shared->pause_until);
  shared->stop = true;
  EXPECT_EQ(fetch_progress_closure(a, 600'000), std::nullopt);
}

TEST(FetchProgressClosure, OneDecisionPerTwentyMillisecondsAcrossFetches) {
  FakeClock clock;
  auto shared = std::make_shared<FetchShared>(clock.fn());
  std::uint64_t relay = 0;
  shared->pacer = make_relay_pacer(8'000'000, 0, clock.at);
  FetchProgress a{0, shared, [&] { return relay; }};
  FetchProgress b{0, shared, [&] { return relay; }};

  relay = 1'500'000;  // one second of debt
  clock.at += 5ms;
  EXPECT_EQ(fetch_progress_closure(a, 40'000), Nanos::zero());  // no 64 KiB boundary yet
  const auto first = fetch_progress_closure(b, 40'000);         // crosses it: decides
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 900ms);
  EXPECT_EQ(shared->last_decision_ms.load(), 5u);

  relay = 10'000'000;
  clock.at += 10ms;
  const auto second = fetch_progress_closure(a, 140'000);  // a boundary, but within 20 ms: same pause
  EXPECT_EQ(*second, *first - 10ms);
  EXPECT_EQ(shared->last_decision_ms.load(), 5u);

  clock.at += 15ms;
  const auto third = fetch_progress_closure(b, 140'000);
  EXPECT_GT(*third, 9s);
  EXPECT_EQ(shared->last_decision_ms.load(), 30u);
}

}  // namespace
}  // namespace lumbrel_core::download::fetch_decision

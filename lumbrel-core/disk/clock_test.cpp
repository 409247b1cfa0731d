/*
 * Checks the two tick conversions with fixed inputs, then the system clocks themselves. The
 * conversions depend on nothing but their argument, so their edge cases are compared exactly. The
 * clock readings move while the tests run, so they are checked against bounds only.
 */
#include "lumbrel-core/disk/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lumbrel_core::disk {
namespace {

TEST(SystemClock, TicksBecomeUnixMillisecondsTruncating) {
  // From 1601 to 1970 there are 134,774 days, or 11,644,473,600 seconds, of 10,000,000 ticks each.
  constexpr std::int64_t at_1970 = 116'444'736'000'000'000;
  struct Case {
    std::int64_t ticks;
    std::uint64_t ms;
  };
  for (const Case& c : {
           Case{0, 0},                                  // 1601
           Case{at_1970 - 1, 0},                        // just before 1970
           Case{std::numeric_limits<std::int64_t>::min(), 0},
           Case{at_1970, 0},
           Case{at_1970 + 9'000, 0},                    // 00:00:00.0009
           Case{at_1970 + 10'019'000, 1001},            // 00:00:01.0019
           Case{at_1970 + 17'000'000'000'000'000, 1'700'000'000'000},
       }) {
    EXPECT_EQ(unix_ms_from_ticks(c.ticks), c.ms) << c.ticks;
  }
}

TEST(SystemClock, ReadsTheRealtimeClockThroughTicks) {
  EXPECT_EQ(ticks_since_1601({0, 0}), 116'444'736'000'000'000);
  // One second is 10,000,000 ticks and 1,900,000 ns are 19,000 ticks of 100 ns, which adds up to
  // 10,019,000.
  EXPECT_EQ(ticks_since_1601({1, 1'900'000}), 116'444'736'000'000'000 + 10'019'000);
  EXPECT_EQ(unix_ms_from_ticks(ticks_since_1601({-5, 0})), 0u);
  // Times far outside the tick range saturate instead of wrapping.
  EXPECT_EQ(ticks_since_1601({std::numeric_limits<std::time_t>::max(), 0}),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(unix_ms_from_ticks(ticks_since_1601({std::numeric_limits<std::time_t>::min(), 0})), 0u);

  const SystemClock clock;
  const std::uint64_t now = clock.now_ms();
  EXPECT_GT(now, 1'600'000'000'000u);  // after September 2020
  const auto chrono_now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The chrono reading is taken second, so it is the larger one unless the system clock is set
  // back in between. The unsigned subtraction below relies on that order; otherwise it would wrap
  // to a huge value.
  EXPECT_LE(now, chrono_now);
  EXPECT_LT(chrono_now - now, 60'000u);
}

TEST(SystemSteadyClock, ElapsedGrowsAndSleepWaits) {
  const SystemSteadyClock clock;
  const auto before = clock.elapsed();
  EXPECT_GE(before.count(), 0);
  clock.sleep(std::chrono::milliseconds(2));
  EXPECT_GE(clock.elapsed() - before, std::chrono::milliseconds(2));
}

}  // namespace
}  // namespace lumbrel_core::disk

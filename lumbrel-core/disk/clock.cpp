/*
 * Converts system time to 100 ns ticks counted from 1601, and such ticks to Unix milliseconds. The
 * wall clock chains both conversions, so its result is rounded down to whole milliseconds and is 0
 * before 1970. The steady clock measures from its own start and is not affected by wall clock
 * changes.
 */
#include "lumbrel-core/disk/clock.hpp"

#include <limits>
#include <thread>

namespace lumbrel_core::disk {

namespace {
constexpr std::int64_t ticks_at_1970 = 116'444'736'000'000'000;
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t ticks_per_ms = 10'000;
constexpr std::int64_t seconds_1601_to_1970 = ticks_at_1970 / ticks_per_second;
}  // namespace

std::int64_t ticks_since_1601(const std::timespec& realtime) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // tv_nsec is in [0, 1e9) for any time the system hands out.
  const std::int64_t sub = static_cast<std::int64_t>(realtime.tv_nsec) / 100;
  std::int64_t secs = 0;
  std::int64_t ticks = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(realtime.tv_sec), seconds_1601_to_1970, &secs) ||
      __builtin_mul_overflow(secs, ticks_per_second, &ticks) || __builtin_add_overflow(ticks, sub, &ticks)) {
    // Only a tv_sec far from zero can overflow, so its sign tells which end of the range to clamp
    // to.
    return realtime.tv_sec < 0 ? min : max;
  }
  return ticks;
}

std::uint64_t unix_ms_from_ticks(std::int64_t ticks) {
  if (ticks < ticks_at_1970) return 0;
  const std::int64_t since = ticks - ticks_at_1970;
  // Seconds and remainder are converted apart: 12,345,678 ticks after 1970 give 1 * 1000 +
  // 2,345,678 / 10,000 = 1234 ms.
  return static_cast<std::uint64_t>(since / ticks_per_second) * 1000 +
         static_cast<std::uint64_t>(since % ticks_per_second / ticks_per_ms);
}

std::uint64_t SystemClock::now_ms() const {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return unix_ms_from_ticks(ticks_since_1601(now));
}

std::chrono::nanoseconds SystemSteadyClock::elapsed() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                              : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

void SystemSteadyClock::sleep(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

}  // namespace lumbrel_core::disk

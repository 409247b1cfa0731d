// Time as the core sees it: wall-clock milliseconds (`Clock`) and monotonic
// time with sleeping (`SteadyClock`). The core never reads the system's time
// directly, so tests drive it with the doubles of disk/testing.
//
// Both interfaces are shared objects called from any thread; the system
// implementations hold no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace lumbrel_core::disk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
  virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override;
};

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  // Time since the clock's start instant; never negative.
  virtual std::chrono::nanoseconds elapsed() const = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep(std::chrono::nanoseconds duration) const = 0;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  // The start instant is the moment of making.
  SystemSteadyClock() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds elapsed() const override;
  void sleep(std::chrono::nanoseconds duration) const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// The system time in 100-nanosecond ticks since 1601-01-01 UTC, the form the
// wall clock is read in; saturates at the ends of the signed 64-bit range.
std::int64_t ticks_since_1601(const std::timespec& realtime);
// Unix milliseconds from such ticks: 0 before 1970, divisions truncating.
std::uint64_t unix_ms_from_ticks(std::int64_t ticks);

}  // namespace lumbrel_core::disk

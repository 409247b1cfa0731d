// Timers: `sleep`, `sleep_until` and `Interval`, on the steady clock.
//
// All of them are cancellable: an aborted task stops sleeping at once.
// `Interval` ticks at start, start + period, start + 2 periods, ...; a tick
// that is late does not move the schedule, so missed ticks come in a burst,
// one immediately after the other, until the schedule is caught up.
//
// Threading: an `Interval` belongs to one task (not thread-safe).
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::runtime {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Instant = Clock::time_point;

inline asio::awaitable<void> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep(Duration d) { co_await sleep_until(Clock::now() + d); }

class Interval {
 public:
  // First tick at `start`.
  Interval(const asio::any_io_executor& ex, Instant start, Duration period)
      : timer_(ex), next_(start), period_(period) {}
  // First tick at once.
  Interval(const asio::any_io_executor& ex, Duration period) : Interval(ex, Clock::now(), period) {}

  // Waits for the next scheduled instant and returns it.
  asio::awaitable<Instant> tick() {
    if (Clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    const Instant due = next_;
    next_ += period_;
    co_return due;
  }

  // Restarts the schedule: the next tick is one period from now.
  void reset() { next_ = Clock::now() + period_; }
  Duration period() const { return period_; }
  Instant next_deadline() const { return next_; }

 private:
  asio::steady_timer timer_;
  Instant next_;
  Duration period_;
};

// An interval on the calling coroutine's executor; first tick at once.
inline asio::awaitable<Interval> interval(Duration period) {
  co_return Interval(co_await asio::this_coro::executor, period);
}

}  // namespace platform::runtime

/*
 * Exercises the waits on a real runtime and a real clock, with sender and consumer in the same
 * coroutine. Quiet periods are short and are allowed to run out, while the wait that should end by
 * closure has a long deadline. The polling tests let ticks fall due before they wait, so that the
 * choice between a tick and a notice really arises.
 */
#include "lumbrel-core/watcher/debounce.hpp"

#include <set>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::watcher {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Clock;

platform::runtime::RuntimeOptions one_worker() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  return o;
}

TEST(NextChangeBefore, NoticeQuietAndClosed) {
  platform::runtime::Runtime rt(one_worker());
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = platform::runtime::mpsc::unbounded_channel<ChangeNotice>();
    EXPECT_TRUE(tx.send({}).has_value());
    // Waiting notice beats a deadline already past.
    EXPECT_EQ(co_await next_change_before(rx, Clock::now() - 1s), ChangeWait::Notice);
    EXPECT_EQ(co_await next_change_before(rx, Clock::now() + 20ms), ChangeWait::Quiet);

    // A burst folds into one pass: wait again after each notice.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send({}).has_value());
    int notices = 0;
    while (co_await next_change_before(rx, Clock::now() + 20ms) == ChangeWait::Notice) ++notices;
    // The loop ends at the first quiet wait, after each of the five notices has ended one wait.
    EXPECT_EQ(notices, 5);

    // Replaces the only sender with an empty one, which closes the channel.
    tx = {};
    EXPECT_EQ(co_await next_change_before(rx, Clock::now() + 10s), ChangeWait::Closed);
  }());
}

TEST(PollingChanges, TicksAfterOnePeriodAndTakesReadyOnesInEitherOrder) {
  platform::runtime::Runtime rt(one_worker());
  rt.block_on([]() -> asio::awaitable<void> {
    // Read before the source is made, so the elapsed time cannot come out shorter than the period.
    const auto start = Clock::now();
    PollingChanges source = co_await polling_changes(30ms);
    EXPECT_EQ(co_await next_tick_or_change(source), PollWait::Tick);
    EXPECT_GE(Clock::now() - start, 30ms);

    // Missed ticks come one per wait; a notice ready alongside is not lost.
    co_await platform::runtime::sleep(100ms);
    EXPECT_TRUE(source.sender.send({}).has_value());
    int ticks = 0;
    int notices = 0;
    // Goes on until the notice is taken and no tick is overdue. After about 100 ms asleep, three
    // 30 ms ticks are due.
    while (notices == 0 || Clock::now() >= source.timer.next_deadline()) {
      const PollWait got = co_await next_tick_or_change(source);
      EXPECT_NE(got, PollWait::Closed);
      if (got == PollWait::Closed) break;
      (got == PollWait::Tick ? ticks : notices) += 1;
      // Ends the loop if ticks fall due as fast as they are taken.
      if (ticks > 100) break;
    }
    EXPECT_EQ(notices, 1);
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(source.receiver.is_empty());
  }());
}

TEST(PollingChanges, ATickAndANoticeReadyTogetherAreTakenInEitherOrder) {
  platform::runtime::Runtime rt(one_worker());
  rt.block_on([]() -> asio::awaitable<void> {
    PollingChanges source = co_await polling_changes(1ms);
    std::set<PollWait> taken;
    bool notice_pending = false;
    // Each round makes both ready; with even odds both orders show up long
    // before the rounds run out.
    for (int round = 0; round < 64 && taken.size() < 2; ++round) {
      // At most one notice is in the channel at a time, so the final check can compare its
      // emptiness with `notice_pending`.
      if (!notice_pending) {
        EXPECT_TRUE(source.sender.send({}).has_value());
      }
      notice_pending = true;
      // Without this sleep the notice could be the only thing ready and no choice would be made.
      co_await platform::runtime::sleep_until(source.timer.next_deadline());
      const PollWait got = co_await next_tick_or_change(source);
      taken.insert(got);
      if (got == PollWait::Notice) notice_pending = false;
    }
    EXPECT_EQ(taken, (std::set<PollWait>{PollWait::Tick, PollWait::Notice}));
    EXPECT_EQ(!source.receiver.is_empty(), notice_pending);  // the one not taken stayed
  }());
}

}  // namespace
}  // namespace lumbrel_core::watcher

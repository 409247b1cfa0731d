/*
 * Checks the order, takeover, stopping and resting of disk turns on a clock that moves only when
 * told to. Threads stand for competing users, and a test waits until a ticket shows in the queue
 * before it goes on, so the outcome does not depend on scheduling. Real time passes only while
 * polling or waiting for a thread.
 */
#include "lumbrel-core/disk/turns.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"

namespace lumbrel_core::disk {
namespace {

using namespace std::chrono_literals;
using platform::error::IoError;

// One disk with its fakes. `clock` and `counters` are declared before `turns` because its
// initializer uses them.
struct Disk {
  std::shared_ptr<testing::FakeSteadyClock> clock = std::make_shared<testing::FakeSteadyClock>();
  std::shared_ptr<testing::FakeDiskCounters> counters = std::make_shared<testing::FakeDiskCounters>();
  DiskTurns turns{DiskId(), clock, counters};

  // Copies the state under the lock, so expectations can look at it while other threads queue.
  DiskTurns::State read() {
    std::lock_guard lock(turns.mutex);
    return turns.state;
  }
  std::size_t waiting() { return read().queue.size(); }
};

StopCheck never() {
  return [] { return std::optional<IoError>(); };
}

// Polls `pred` for up to ten seconds of real time.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Leaves `files` and `bytes` at 0, so returning such a report can change the overtakes but
// observes no work.
TurnReport moved(std::uint64_t own_bytes) {
  TurnReport r;
  r.own_bytes = own_bytes;
  return r;
}

TEST(DiskTurns, IdleDiskGrantsAtOnce) {
  Disk d;
  auto grant = take_disk_turn(d.turns, TurnClass::Background, never());
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(*grant, 1u);
  EXPECT_TRUE(d.read().held);
  EXPECT_EQ(d.clock->elapsed(), 0ns);
  return_disk_turn(d.turns, moved(0));
  EXPECT_FALSE(d.read().held);
  EXPECT_EQ(d.read().rest_until, 0ns);  // a report moving nothing accounts nothing
}

TEST(DiskTurns, ForegroundFirstButBackgroundWaitsAtMostThreeTurns) {
  Disk d;
  // Holds the turn so that all five arrivals have to queue behind it.
  ASSERT_TRUE(take_disk_turn(d.turns, TurnClass::Foreground, never()).has_value());
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  const std::vector<std::pair<std::string, TurnClass>> arrivals{
      {"B", TurnClass::Background}, {"F1", TurnClass::Foreground}, {"F2", TurnClass::Foreground},
      {"F3", TurnClass::Foreground}, {"F4", TurnClass::Foreground}};
  for (const auto& [name, cls] : arrivals) {
    const std::size_t before = d.waiting();
    threads.emplace_back([&, name = name, cls = cls] {
      ASSERT_TRUE(take_disk_turn(d.turns, cls, never()).has_value());
      {
        std::lock_guard lock(order_mutex);
        // Recorded before the turn is returned, so the next holder cannot write its name first.
        order.push_back(name);
      }
      return_disk_turn(d.turns, moved(1));
    });
    // The next thread starts only once this ticket is queued, which fixes the order of arrival.
    ASSERT_TRUE(eventually([&] { return d.waiting() == before + 1; }));
  }
  return_disk_turn(d.turns, std::nullopt);  // no report: overtakes unchanged
  for (auto& t : threads) t.join();
  // B arrived first, yet F1, F2 and F3 pass it and raise the overtakes to 1, 2 and 3. Then the
  // front of the queue, B, is due, and its return sets the count back to 0 before F4 runs.
  EXPECT_EQ(order, (std::vector<std::string>{"F1", "F2", "F3", "B", "F4"}));
  EXPECT_EQ(d.read().overtakes, 0u);
  // The first holder's grant and the five queued ones.
  EXPECT_EQ(d.read().grants, 6u);
}

TEST(DiskTurns, IdleHolderIsTakenOverAfterFiftyMilliseconds) {
  Disk d;
  auto first = take_disk_turn(d.turns, TurnClass::Foreground, never());
  ASSERT_TRUE(first.has_value());
  {
    std::lock_guard lock(d.turns.mutex);
    // Marks the holder idle by hand, at 0 ms on the fake clock.
    d.turns.state.idle_since = d.clock->elapsed();
    d.turns.state.queue.push_back({99, TurnClass::Background});
    d.clock->advance(49ms);
    EXPECT_FALSE(turn_is_due(d.turns.state, 99, d.clock->elapsed()));
    EXPECT_FALSE(turn_is_due(d.turns.state, 99, 0ns - 1ms));  // earlier than idle_since
    // No thread owns ticket 99; left at the front, it would keep the waiter's Background ticket
    // from ever being due.
    d.turns.state.queue.clear();
  }
  d.turns.raise_changes();

  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    ASSERT_EQ(take_disk_turn(d.turns, TurnClass::Background, never()), 2u);
    granted = true;
  });
  ASSERT_TRUE(eventually([&] { return d.waiting() == 1; }));
  // The clock stands at 49 ms, one short of the takeover.
  EXPECT_FALSE(granted.load());
  d.clock->advance(1ms);  // 50 ms idle: the waiter notices within its short wait step
  waiter.join();
  EXPECT_TRUE(granted.load());

  // The old holder's end only accounts its report; the new grant stays.
  TurnReport late = moved(10);
  late.files = 1;
  late.bytes = 10;
  late.window = 10ms;
  // Grant 1 is no longer current, as the takeover made it 2, so this adds an observation and
  // leaves the turn held.
  end_turn_use(d.turns, *first, late);
  EXPECT_TRUE(d.read().held);
  EXPECT_EQ(d.read().grants, 2u);
  EXPECT_EQ(d.read().observations, 1u);
  // Grant 2 is current, so its end returns the turn even without a report.
  end_turn_use(d.turns, 2, std::nullopt);
  EXPECT_FALSE(d.read().held);
}

TEST(DiskTurns, StopWithdrawsTicketOrReturnsRestingGrant) {
  Disk d;
  ASSERT_TRUE(take_disk_turn(d.turns, TurnClass::Foreground, never()).has_value());
  std::atomic<bool> stop_now{false};
  StopCheck stop = [&]() -> std::optional<IoError> {
    if (stop_now) return IoError::from_errno(ECANCELED);
    return std::nullopt;
  };
  std::expected<std::uint64_t, IoError> waited;
  // The turn is held and not idle, so this ticket can only leave the queue through the stop.
  std::thread waiter([&] { waited = take_disk_turn(d.turns, TurnClass::Background, stop); });
  ASSERT_TRUE(eventually([&] { return d.waiting() == 1; }));
  stop_now = true;
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), IoError::from_errno(ECANCELED));
  EXPECT_EQ(d.waiting(), 0u);
  return_disk_turn(d.turns, std::nullopt);

  // Stopped while resting: the turn goes back, the rest time stays.
  {
    std::lock_guard lock(d.turns.mutex);
    d.turns.state.rest_until = 100s;
  }
  // The queue is empty and the turn free, so the ticket is granted before any stop check. The
  // stop, still set, is first seen in the resting loop.
  auto resting = take_disk_turn(d.turns, TurnClass::Foreground, stop);
  ASSERT_FALSE(resting.has_value());
  EXPECT_FALSE(d.read().held);
  // The turn went back without a report, so the rest was not recalculated and the next holder
  // still has to observe it.
  EXPECT_EQ(d.read().rest_until, 100s);
}

TEST(DiskTurns, GivingWayRestsNineTimesTheWorkCheckingTheStopEveryFiveSeconds) {
  Disk d;
  auto turn = [&](std::chrono::milliseconds window) {
    // Taking the turn also sleeps through the rest left by the previous one, moving the fake clock
    // forward.
    ASSERT_TRUE(take_disk_turn(d.turns, TurnClass::Background, never()).has_value());
    TurnReport r = moved(100);
    r.files = 10;
    r.bytes = 100;
    r.window = window;
    r.held_time = window;
    return_disk_turn(d.turns, r);
  };
  // Three turns of 100 ms and then two of 310 ms, for the same files and bytes, bring the share to
  // giving way.
  for (int i = 0; i < 3; ++i) turn(100ms);
  turn(310ms);
  turn(310ms);
  ASSERT_TRUE(d.read().share.giving_way());
  turn(2s);
  const auto start = d.clock->elapsed();
  // Returning a turn does not move the clock, so `start` is the moment the rest began: 9 times 2 s
  // is 18 s.
  EXPECT_EQ(d.read().rest_until, start + 18s);

  int stops = 0;
  StopCheck counting = [&]() -> std::optional<IoError> {
    ++stops;
    return std::nullopt;
  };
  // The ticket is due at once, so the stop checks counted all come from the resting loop.
  ASSERT_TRUE(take_disk_turn(d.turns, TurnClass::Background, counting).has_value());
  EXPECT_EQ(d.clock->elapsed() - start, 18s);
  EXPECT_EQ(stops, 5);  // before each of the sleeps of 5, 5, 5 and 3 s, and once more
}

}  // namespace
}  // namespace lumbrel_core::disk

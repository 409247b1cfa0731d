/*
 * Takes a holder through joining, idling, hand-back, hand-over and release on a fake clock, so the
 * stretch times are exact. Each test builds a `Held`, which ties one disk record to one holder,
 * and looks at copies of their states. The hand-over test alone starts a second thread, and uses
 * the stop check to learn when that thread has entered the wait.
 */
#include "lumbrel-core/disk/holder.hpp"

#include <cerrno>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"

namespace lumbrel_core::disk {
namespace {

using namespace std::chrono_literals;
using platform::error::IoError;

struct Held {
  std::shared_ptr<testing::FakeSteadyClock> clock = std::make_shared<testing::FakeSteadyClock>();
  std::shared_ptr<DiskTurns> turns =
      std::make_shared<DiskTurns>(DiskId(), clock, std::make_shared<testing::FakeDiskCounters>());
  DiskTurnRunner runner{std::make_shared<TurnHolder>(turns), std::make_shared<std::atomic<bool>>(false)};

  // Copies the state under its mutex, so expectations can look at it while other threads go on.
  // The lock is gone on return, so tests may call the holder again at once.
  TurnHolder::State holder() {
    std::lock_guard lock(runner.holder->mutex);
    return runner.holder->state;
  }
  DiskTurns::State disk() {
    std::lock_guard lock(turns->mutex);
    return turns->state;
  }
  // The work moves `bytes` without advancing the fake clock, so such a piece adds no held time.
  std::expected<void, IoError> piece(std::uint64_t bytes, bool counted = true) {
    return run_in_disk_turn(runner, counted, [&]() -> std::expected<std::uint64_t, IoError> { return bytes; });
  }
};

TEST(TurnHolder, PiecesJoinOneStretchAndTheDiskGoesIdleAfterTheLast) {
  Held h;
  StopCheck stop = h.runner.stop_check();
  ASSERT_TRUE(wait_for_disk_turn(*h.runner.holder, stop).has_value());
  ASSERT_TRUE(wait_for_disk_turn(*h.runner.holder, stop).has_value());  // joins, no ticket
  EXPECT_EQ(h.holder().running, 2u);
  EXPECT_EQ(h.disk().grants, 1u);
  h.clock->advance(10ms);
  end_turn_piece(*h.runner.holder, 100, true);
  // The second piece still runs, so the stretch stays open and the disk is not idle.
  EXPECT_FALSE(h.disk().idle_since.has_value());
  end_turn_piece(*h.runner.holder, 100, true);
  // The pieces overlapped for the same 10 ms, so the window is 10 ms rather than 20.
  EXPECT_EQ(h.disk().idle_since, 10ms);
  EXPECT_EQ(h.holder().report.window, 10ms);
  EXPECT_EQ(h.holder().report.files, 2u);

  // Nobody waits: however long idle, the next piece keeps the grant.
  h.clock->advance(10s);
  ASSERT_TRUE(h.piece(1).has_value());
  EXPECT_EQ(h.disk().grants, 1u);

  // Taken over while idle: the next piece takes a new ticket, the report
  // keeps adding up.
  h.clock->advance(50ms);
  {
    std::lock_guard lock(h.turns->mutex);
    h.turns->state.queue.push_back({77, TurnClass::Background});
    // The last piece left the disk idle at 10.01 s and the clock now reads 10.06 s, just the 50 ms
    // a take-over needs. Asking whether the ticket is due also ends the idle holder's grant, which
    // is why the next piece needs a second one.
    ASSERT_TRUE(turn_is_due(h.turns->state, 77, h.clock->elapsed()));
    h.turns->state.queue.clear();
  }
  ASSERT_TRUE(h.piece(1).has_value());
  EXPECT_EQ(h.disk().grants, 2u);
  // Two pieces in the first stretch and one in each of the two later ones.
  EXPECT_EQ(h.holder().report.files, 4u);
}

TEST(TurnHolder, HandsBackAfterSixtyFourPiecesOrSixtyFourMebibytes) {
  Held h;
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(h.piece(10).has_value());
  ASSERT_TRUE(h.piece(0).has_value());             // moved nothing: not counted
  ASSERT_TRUE(h.piece(10, false).has_value());     // uncounted
  EXPECT_TRUE(h.disk().held);
  EXPECT_EQ(h.holder().report.files, 63u);
  // Bytes of uncounted pieces still add up: 63 × 10 + 10 = 640 so far, far below the byte limit,
  // so the piece count alone triggers this hand-back.
  ASSERT_TRUE(h.piece(10).has_value());  // the 64th counted piece
  EXPECT_FALSE(h.disk().held);
  EXPECT_FALSE(h.holder().has_grant);
  // The hand-back puts a new report in place, so the next grant counts from zero.
  EXPECT_EQ(h.holder().report.files, 0u);
  EXPECT_EQ(h.holder().report.kind, 1u);

  ASSERT_TRUE(h.piece(hand_back_bytes).has_value());
  EXPECT_EQ(h.disk().grants, 2u);
  EXPECT_FALSE(h.disk().held);  // 64 MiB in one piece
}

TEST(TurnHolder, APieceArrivingDuringAHandOverWaitsForItThenTakesANewTicket) {
  Held h;
  StopCheck stop = h.runner.stop_check();
  ASSERT_TRUE(wait_for_disk_turn(*h.runner.holder, stop).has_value());  // A
  ASSERT_TRUE(wait_for_disk_turn(*h.runner.holder, stop).has_value());  // B joins
  // A's bytes alone reach the limit, but with B still in `running` the hand-over is only marked.
  end_turn_piece(*h.runner.holder, hand_back_bytes, true);               // A reaches the hand-back
  ASSERT_TRUE(h.holder().hand_over);
  EXPECT_TRUE(h.disk().held);  // B still runs in the turn

  std::atomic<bool> b_ended{false};
  std::promise<void> asked;
  bool first_ask = true;
  StopCheck c_stop = [&]() -> std::optional<IoError> {
    // The wait asks its stop check first of all, before it looks at the holder. Only the first ask
    // may fulfil the promise, since a second `set_value` throws.
    if (std::exchange(first_ask, false)) asked.set_value();
    return std::nullopt;
  };
  bool returned_after_b = false;
  std::thread c([&] {
    ASSERT_TRUE(wait_for_disk_turn(*h.runner.holder, c_stop).has_value());
    returned_after_b = b_ended.load();
  });
  // From here C may reach the holder before or after B ends. It either waits out the hand-over or
  // finds no grant, and takes a new ticket both ways.
  asked.get_future().wait();
  // Set before B ends: C cannot return until the turn is handed over, so it must read true.
  b_ended = true;
  end_turn_piece(*h.runner.holder, 1, true);  // B ends: the turn is handed over
  c.join();
  EXPECT_TRUE(returned_after_b);
  EXPECT_EQ(h.disk().grants, 2u);
  // C never ended its piece, so it is the one still running.
  EXPECT_EQ(h.holder().running, 1u);
}

TEST(TurnHolder, FailedWorkCountsNothingAndReleaseReturnsTheTurn) {
  Held h;
  auto failed = run_in_disk_turn(h.runner, true, []() -> std::expected<std::uint64_t, IoError> {
    return std::unexpected(IoError::from_errno(EIO));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(h.holder().report.files, 0u);
  EXPECT_EQ(h.holder().report.own_bytes, 0u);
  // A failed piece ends like any other, so the holder keeps the grant and the disk is merely idle.
  ASSERT_TRUE(h.disk().held);
  {
    std::lock_guard lock(h.turns->mutex);
    // An arbitrary rest that a release without a report has to leave unchanged.
    h.turns->state.rest_until = 7s;
  }
  release_turn_holder(*h.runner.holder);
  EXPECT_FALSE(h.disk().held);
  EXPECT_EQ(h.disk().rest_until, 7s);

  h.runner.stopped->store(true);
  // The stop is asked before any ticket is taken, so the work never runs.
  auto stopped = h.piece(1);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "sharing stopped");
}

TEST(TurnHolder, LastShareDroppedReturnsTheTurnAndAReleaseWhileRunningDoesNotStallLaterPieces) {
  Held h;
  ASSERT_TRUE(h.piece(10).has_value());
  {
    std::lock_guard lock(h.turns->mutex);
    h.turns->state.rest_until = 7s;
  }
  std::shared_ptr<TurnHolder> other = h.runner.holder;
  drop_turn_holder_share(other);
  EXPECT_TRUE(h.disk().held);  // another share remains
  // Dropping the last share runs the destructor, which gives the grant up without a report.
  drop_turn_holder_share(h.runner.holder);
  EXPECT_FALSE(h.disk().held);
  EXPECT_EQ(h.disk().rest_until, 7s);

  // Given up while a piece runs that then reaches the hand-back: no
  // hand-over is left pending, so the next piece takes a new ticket.
  Held r;
  ASSERT_TRUE(wait_for_disk_turn(*r.runner.holder, r.runner.stop_check()).has_value());
  release_turn_holder(*r.runner.holder);
  // The bytes set `hand_over`, but the grant is already gone, so the end of the piece clears the
  // mark again. The report keeps the 64 MiB, so the next piece hands its new grant back as soon as
  // it ends.
  end_turn_piece(*r.runner.holder, hand_back_bytes, true);
  ASSERT_FALSE(r.holder().hand_over);
  ASSERT_TRUE(r.piece(1).has_value());
  EXPECT_EQ(r.disk().grants, 2u);
}

}  // namespace
}  // namespace lumbrel_core::disk

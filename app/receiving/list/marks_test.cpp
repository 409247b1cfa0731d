/*
 * Runs the marks in an app fixture and checks the status held by Receivers, the events counted by
 * the shell and the tray refreshes counted by the desktop fake. The flag for a pending refresh
 * belongs to the process, not to the fixture, so a refresh left over from one test would reach
 * into the next. The tests therefore wait for the flag to clear, polling a condition instead of
 * sleeping a fixed time.
 */
#include "app/receiving/list/marks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::list {
namespace {

using lumbrel_app::testing::AppFixture;
using lumbrel_app::testing::fresh_coffer_id;

// Waits until `done()` or the limit passes; the condition, not the time, is
// what the test checks.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The condition is tried before the clock, so one that already holds succeeds without waiting.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ReceivedMarks, EachMarkReplacesTheWholeStatusAndEmits) {
  AppFixture f;
  const auto id = fresh_coffer_id();
  auto& receivers = f.app->state<state::Receivers>();
  // Fills fields that the marks do not set, so that a leftover from this status would break the
  // equality checks below.
  ReceivedStatus busy;
  busy.state = "downloading";
  busy.message = "old";
  busy.since_ms = 5;
  busy.done = 10;
  busy.total = 20;
  busy.local_network_declined = true;
  receivers.set_status(id, busy);

  mark_received_stopped(*f.app, id, "It stopped. Use Try again.");
  ReceivedStatus stopped;
  stopped.state = "stopped";
  stopped.message = "It stopped. Use Try again.";
  EXPECT_EQ(receivers.status_snapshot(id), stopped);

  mark_waiting_sender(*f.app, id, 1234, std::nullopt);
  ReceivedStatus waiting;
  waiting.state = "waiting_sender";
  waiting.since_ms = 1234;
  EXPECT_EQ(receivers.status_snapshot(id), waiting);

  mark_wait_ended(*f.app, id, 99, "The sender did not answer for 30 days.");
  ReceivedStatus ended;
  ended.state = "wait_ended";
  ended.since_ms = 99;
  ended.message = "The sender did not answer for 30 days.";
  EXPECT_EQ(receivers.status_snapshot(id), ended);

  // Three marks give three events; the direct set_status call above adds none.
  EXPECT_EQ(f.shell->count(received_changed), 3u);
  EXPECT_EQ(receivers.status_snapshot(fresh_coffer_id()), ReceivedStatus{});
  // The refresh these scheduled ends before the next test begins.
  EXPECT_TRUE(eventually([] { return !tray_refresh_pending(); }));
}

TEST(ReceivedMarks, EmitsWithinOneSecondShareOneTrayRefresh) {
  AppFixture f;
  // With a refresh still pending, the calls below would schedule none of their own and the count
  // would not rise on this desktop.
  ASSERT_TRUE(eventually([] { return !tray_refresh_pending(); }));
  const int before = f.desktop->tray_refreshes();
  emit_received_changed(*f.app);
  emit_received_changed(*f.app);
  // The task sleeps for a second before it clears the flag, so it is still set right after the
  // calls.
  EXPECT_TRUE(tray_refresh_pending());
  EXPECT_EQ(f.shell->count(received_changed), 2u);

  ASSERT_TRUE(eventually([&] { return f.desktop->tray_refreshes() == before + 1; }));
  ASSERT_TRUE(eventually([] { return !tray_refresh_pending(); }));
  // The flag is clear only once the one scheduled refresh began; a change
  // after that schedules the next.
  emit_received_changed(*f.app);
  ASSERT_TRUE(eventually([&] { return f.desktop->tray_refreshes() == before + 2; }));
  EXPECT_EQ(f.shell->count(received_changed), 3u);
}

}  // namespace
}  // namespace lumbrel_app::receiving::list

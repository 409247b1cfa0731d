/*
 * Checks how changes noted on a Reporter turn into reports: the percentage, the reason codes, the
 * pace and the loop that sends. The pace tests pass made-up instants to take_due, so 30 seconds go
 * by without sleeping, and call sent to play a report that went through. The last test runs
 * report_loop on a real runtime with a send that only counts.
 */
#include "app/receiving/reports/reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/receiving/testing/sample_ticket.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_app::receiving::reports {
namespace {

using lumbrel_core::store::ReportState;
using lumbrel_core::store::WaitReason;
using std::chrono::seconds;
namespace wr = backoff::wait_reason;

// The store is null, so a test that sends must bring its own SendReport, as the loop's does. The
// period stays at the default 30 s, which the instants below rely on.
Reporter fresh_reporter() {
  lumbrel_core::download::reporter::ReporterContext ctx{receiving::testing::sample_ticket(),
                                                        platform::crypto::Ed25519SigningKey::generate(),
                                                        std::make_shared<lumbrel_core::disk::SystemClock>(),
                                                        lumbrel_core::store::ComputerKind::Linux};
  return Reporter(std::move(ctx), nullptr);
}

ReportState downloading(std::uint8_t p) { return ReportState{ReportState::Downloading{p}}; }

TEST(ReportPercent, NeverReaches100) {
  // A total of 0 gives 0 instead of a division by zero, 1 of 3 rounds down to 33, and 200 of 100
  // is held at 99. The pair near UINT64_MAX would overflow if done were multiplied by 100 in 64
  // bits.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>> cases{
      {0, 0, 0}, {5, 0, 0}, {0, 100, 0}, {50, 100, 50}, {100, 100, 99}, {200, 100, 99},
      {UINT64_MAX - 1, UINT64_MAX, 99}, {1, 3, 33}};
  for (const auto& [done, total, want] : cases) EXPECT_EQ(report_percent(done, total), want) << done << "/" << total;
}

TEST(ReportReason, EachWaitingReasonHasItsCode) {
  EXPECT_EQ(report_reason_of(wr::SenderAway{"x"}), WaitReason::SenderAway);
  EXPECT_EQ(report_reason_of(wr::NoRoom{1, 2}), WaitReason::NoRoom);
  EXPECT_EQ(report_reason_of(wr::DiskFull{}), WaitReason::NoRoom);
  EXPECT_EQ(report_reason_of(wr::FolderMissing{}), WaitReason::FolderMissing);
  // These five have no code of their own, so a sender can't tell them apart.
  for (const backoff::WaitReason& r : std::vector<backoff::WaitReason>{
           wr::Changing{}, wr::Damaged{"d"}, wr::NotSavable{"n"}, wr::LocalFailure{"l"}, wr::LinkNotShared{}}) {
    EXPECT_EQ(report_reason_of(r), WaitReason::Other);
  }
}

TEST(ReportPace, NothingGoesBeforeAValueThenForcedChangesGoAtOnceAndProgressAtThePeriod) {
  auto r = fresh_reporter();
  const auto t0 = platform::runtime::Clock::now();
  r.note_downloading(10, 100, true);
  EXPECT_FALSE(r.take_due(t0));

  r.note_up_to_date(4);
  auto due = r.take_due(t0);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->value, 4u);
  EXPECT_EQ(due->state, ReportState{ReportState::UpToDate{}});
  r.sent(due->change);
  // Once sent has recorded the change, the same state is not due again.
  EXPECT_FALSE(r.take_due(t0));

  // A new round goes at once, with 0 %.
  r.note_downloading(0, 100, true);
  due = r.take_due(t0 + seconds(1));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->state, downloading(0));
  r.sent(due->change);

  // Progress within the period waits for it.
  r.note_downloading(10, 100, false);
  r.note_downloading(50, 100, false);
  // The last attempt was at 1 s, so 5 s is only 4 s later, while 31 s is exactly one period later
  // and already due. The two notes become one report with the latest percentage.
  EXPECT_FALSE(r.take_due(t0 + seconds(5)));
  due = r.take_due(t0 + seconds(31));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->state, downloading(50));

  // That send failed: the same goes again once the period passed since it.
  EXPECT_FALSE(r.take_due(t0 + seconds(40)));
  // Taking the report at 31 s counted as an attempt although sent was not called, so 40 s is too
  // early and 61 s is due.
  due = r.take_due(t0 + seconds(61));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->state, downloading(50));
}

TEST(ReportPace, NothingIsTriedWhileTheSenderIsAway) {
  auto r = fresh_reporter();
  const auto t0 = platform::runtime::Clock::now();
  r.note_up_to_date(1);
  r.sent(r.take_due(t0)->change);
  r.note_waiting(wr::SenderAway{"gone"});
  // 100 s is far past the period, so only the sender being away holds this back; the next note
  // makes a report due at the same instant.
  EXPECT_FALSE(r.take_due(t0 + seconds(100)));
  r.note_waiting(wr::NoRoom{1, 2});
  auto due = r.take_due(t0 + seconds(100));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->state, ReportState{ReportState::Waiting{WaitReason::NoRoom}});
}

TEST(ReportLoop, AForcedChangeWakesTheLoopAtOnce) {
  platform::runtime::Runtime rt;
  auto r = fresh_reporter();
  std::atomic<int> sends{0};
  platform::runtime::Notify went;
  SendReport send = [&](const DueReport&) -> asio::awaitable<bool> {
    ++sends;
    went.notify_one();
    co_return true;
  };
  auto loop = rt.handle().spawn(report_loop(r, send));
  loop.set_abort_on_drop();
  r.note_up_to_date(3);
  rt.block_on(went.notified());
  EXPECT_EQ(sends.load(), 1);
  // This comes well within the period of the first send, so it must be forced to go at once.
  r.note_waiting(wr::Changing{});
  rt.block_on(went.notified());
  EXPECT_EQ(sends.load(), 2);
  loop.abort();
  // The loop holds references to r and, through send, to sends and went, so it must have ended
  // before they go out of scope.
  rt.block_on([](platform::runtime::JoinHandle<void>& l) -> asio::awaitable<void> { (void)co_await l.wait(); }(loop));
}

}  // namespace
}  // namespace lumbrel_app::receiving::reports

// The stop signal's waits and the event sink with a real download room.
#include <gtest/gtest.h>

#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/space/testing/ledger_fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::events {
namespace {

using namespace std::chrono_literals;
using space::GiB;
using space::MiB;

platform::runtime::RuntimeOptions two_workers() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

TEST(StopSignal, WakeupAndPause) {
  platform::runtime::Runtime rt(two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    StopSignal fresh;
    EXPECT_TRUE(co_await receive_pause(1ms, fresh));  // time ran out

    StopSignal set;
    set.stop();
    co_await receive_wait_wakeup(set);  // already set: at once
    // The hour is there so that a pause which overlooked the flag would hang the test instead of
    // passing by running out.
    EXPECT_FALSE(co_await receive_pause(std::chrono::hours(1), set));

    // A stop from another task ends a long pause and a wait.
    StopSignal later;
    // The signal is a parameter, not a capture: a coroutine's frame keeps its parameters, while
    // captures would die with the temporary lambda. `later` itself outlives both tasks because
    // both are awaited below.
    auto waiter = platform::runtime::Handle::current().spawn(
        [](StopSignal& s) -> asio::awaitable<bool> { co_return co_await receive_pause(std::chrono::hours(1), s); }(
            later));
    auto wakeup = platform::runtime::Handle::current().spawn(
        [](StopSignal& s) -> asio::awaitable<void> { co_await receive_wait_wakeup(s); }(later));
    while (later.notify.waiting() < 2) co_await platform::runtime::sleep(1ms);
    // Both tasks are parked by now, so this stop has to wake them. Stopping earlier would only
    // repeat the case of a flag already set.
    later.stop();
    auto paused = co_await waiter.wait();
    // The outer value says the task ended without failing; the inner false says the stop won over
    // the sleep.
    EXPECT_TRUE(paused.has_value() && !*paused);
    EXPECT_TRUE((co_await wakeup.wait()).has_value());
  }());
}

// A stop set after the branch registered but before its first look is seen.
TEST(StopSignal, StopBetweenRegisteringAndLookingIsSeen) {
  // The race is played out in a fixed order on one thread: the branch notes the notify generation
  // when built, the stop comes next, and the first look must still find the flag.
  StopSignal s;
  StopBranch branch(s);
  s.stop();
  EXPECT_TRUE(branch.try_take().has_value());
}

// Member order matters: the room is built from the base fixture's store and probe, and `events`
// keeps references to `stop` and `callback`, so it is declared after them and destroyed before
// them.
struct SinkFixture : space::LedgerFixture {
  std::shared_ptr<space::DownloadRoom> room =
      std::make_shared<space::DownloadRoom>(store, probe, data, media / "inbox", space::coffer(1));
  locks::LockFileGuard lock = hold_download(space::coffer(1));
  StopSignal stop;
  std::vector<ReceiverNotice> notices;
  // Captures `this`, so a fixture must stay where it was built; a copy's callback would still
  // write into the first one's notices.
  NoticeCallback callback = [this](ReceiverNotice n) {
    notices.push_back(std::move(n));
    return true;  // the sink never uses the answer of notice 0
  };
  DownloadEvents events{stop, room, callback};

  // std::get<0> throws for an owner notice, so this also checks that the sink sent download events
  // only.
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& n : notices) out.push_back(event_kind(std::get<0>(n)));
    return out;
  }
};

TEST(DownloadEvents, ForwardsAsNoticeZeroAndDoesTheRoomSteps) {
  SinkFixture f;
  platform::runtime::Runtime rt(two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await f.events.emit(event::RoundStarted{1}));
    EXPECT_FALSE(co_await f.events.emit(event::BytesToFetch{GiB}));
    EXPECT_EQ(f.store->find(space::coffer(1), store::ClaimKind::Download)->bytes, GiB);
    EXPECT_FALSE(co_await f.events.emit(event::FileLanded(40 * MiB, {1, 2}, "a")));
    // 40 MiB alone stays under the 64 MiB step. With these 30 MiB the count reaches 70 MiB, so the
    // stored claim is lowered too and equals remaining().
    EXPECT_FALSE(co_await f.events.emit(event::FileCopiedLocally(30 * MiB, "b")));
    EXPECT_EQ(f.room->remaining(), GiB - 70 * MiB);
    EXPECT_EQ(f.store->find(space::coffer(1), store::ClaimKind::Download)->bytes, GiB - 70 * MiB);
    // Progress bytes are not taken off the room; only landed and copied files are.
    EXPECT_FALSE(f.events.emit_now(event::LargeFileProgress(5, "c")));
    EXPECT_FALSE(co_await f.events.emit(event::PartialLanded{3}));
    EXPECT_TRUE(f.store->claims().empty());
  }());
  // Events arrive in the order they were emitted, with the synchronous one (17) in its place
  // between the awaited ones.
  EXPECT_EQ(f.kinds(), (std::vector<std::size_t>{0, 8, 18, 24, 17, 13}));
  EXPECT_EQ(std::get<event::FileLanded>(std::get<0>(f.notices[2])).figures, TransferFigures(1, 2));
}

TEST(DownloadEvents, RefusedClaimAnswersStopAndTheEventStillGoesOn) {
  SinkFixture f;
  // 1'000 bytes available cannot cover a claim of 1 GiB, so the claim is refused.
  f.probe->set_available(f.media, 1'000);
  platform::runtime::Runtime rt(two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.events.emit(event::BytesToFetch{GiB}));
  }());
  EXPECT_TRUE(f.store->claims().empty());
  // The refusal's reason is left on the room, since emit itself answers only true or false.
  EXPECT_TRUE(space::take_room_problem(*f.room).has_value());
  EXPECT_EQ(f.kinds(), (std::vector<std::size_t>{8}));
}

TEST(DownloadEvents, AfterStopNothingIsForwardedOrClaimed) {
  SinkFixture f;
  // Set before the first emit, so both emit and emit_now must turn back before any room step or
  // callback.
  f.stop.stop();
  platform::runtime::Runtime rt(two_workers());
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.events.emit(event::BytesToFetch{GiB}));
    EXPECT_TRUE(co_await f.events.emit(event::OwnerBack{}));
  }());
  EXPECT_TRUE(f.events.emit_now(event::OwnerPreparing("x")));
  EXPECT_TRUE(f.notices.empty());
  EXPECT_TRUE(f.store->claims().empty());
}

TEST(DownloadEvents, RoomEventsCannotBeEmittedSynchronously) {
  SinkFixture f;
  // The kind alone decides: an event with zero sizes throws as well, and it throws before reaching
  // the callback, so no notice is recorded.
  EXPECT_THROW(f.events.emit_now(event::BytesToFetch{1}), std::logic_error);
  EXPECT_THROW(f.events.emit_now(event::FileLanded{}), std::logic_error);
  EXPECT_THROW(f.events.emit_now(event::PartialLanded{}), std::logic_error);
  EXPECT_THROW(f.events.emit_now(event::FileCopiedLocally{}), std::logic_error);
  EXPECT_TRUE(f.notices.empty());
}

}  // namespace
}  // namespace lumbrel_core::download::events

/*
 * Checks what one start leaves behind: the status, the lock file, the task's stop signal and the
 * paused mark in the store. The fixture runs `start_receiver` to its end on the app's runtime and
 * then probes these from outside. A test that expects a start to act must first insert the coffer
 * into the holder, since a start for an unknown one does nothing.
 */
#include "app/receiving/start.hpp"

#include <gtest/gtest.h>

#include "app/testing/fakes.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::receiving {
namespace {

using holder::ReceivedStatus;
using holder::RunningReceived;
using testing::fresh_coffer_id;

// Compared word for word with the sentence `lock_received_coffer` gives for `DownloadInUse`, so a
// change of wording there must be made here too.
constexpr std::string_view held_elsewhere =
    "Another Lumbrel program on this computer is getting this coffer right now. Close it, then use Try again.";

struct Start : ::testing::Test {
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  testing::AppFixture f{held};
  holder::Receivers& r = *held;

  // Doubles as a probe: empty when the file is held, even by this same process, or when locking
  // fails. An unnamed result gives the lock back at the end of its statement.
  std::optional<LockFileGuard> take_lock(const CofferId& id) {
    auto g = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, id));
    if (!g || !*g) return std::nullopt;
    return std::move(**g);
  }
  Ticket ticket_of(const CofferId& id) {
    Ticket t;
    t.coffer_id = id;
    return t;
  }
  void start(const CofferId& id, bool resume = false) {
    f.run(start_receiver(*f.app, id, ticket_of(id), f.dir / "in", resume));
  }
  // The entry's task's stop signal, when it has a task.
  std::shared_ptr<ReceiverStop> task_stop(const CofferId& id) {
    // The holder and the id are parameters, not captures, so they live in the coroutine's own
    // frame. Null means no entry or no task.
    return f.run([](holder::Receivers& h, CofferId c) -> asio::awaitable<std::shared_ptr<ReceiverStop>> {
      auto map = co_await h.running.lock();
      auto it = map->find(c);
      if (it == map->end() || !it->second.task) co_return nullptr;
      co_return it->second.task->stop;
    }(r, id));
  }
  // A resume needs this row: the store refuses to change a coffer it does not have.
  CofferId add_joined(bool paused) {
    lumbrel_core::store::JoinedCoffer j;
    j.coffer_id = fresh_coffer_id();
    j.output_dir = f.dir / "in";
    j.kind = lumbrel_core::store::CofferKind::App;
    j.paused = paused;
    EXPECT_TRUE(f.state->store->insert_joined_coffer(j));
    return j.coffer_id;
  }
  bool paused_in_store(const CofferId& id) {
    auto row = f.state->store->get_joined_coffer(id);
    EXPECT_TRUE(row && *row);
    return (*row)->paused;
  }
};

TEST_F(Start, NothingHappensForACofferNotHeldOrWhileClosing) {
  const auto id = fresh_coffer_id();
  start(id);
  EXPECT_EQ(r.status_snapshot(id), ReceivedStatus{});
  EXPECT_EQ(f.shell->count("received-changed"), 0u);

  f.run(holder::receivers_insert(r, std::nullopt, id));
  r.closing = true;
  start(id);
  EXPECT_EQ(r.status_snapshot(id), ReceivedStatus{});
  EXPECT_EQ(task_stop(id), nullptr);
  // The lock is free: a closing holder ends the start before any locking.
  EXPECT_TRUE(take_lock(id).has_value());
}

TEST_F(Start, AStartTakesTheLockShowsStartingAndASecondStopsTheFirst) {
  const auto id = fresh_coffer_id();
  f.run(holder::receivers_insert(r, std::nullopt, id));
  start(id);
  EXPECT_EQ(r.status_snapshot(id), holder::cleared_status("starting"));
  EXPECT_EQ(f.shell->count("received-changed"), 1u);
  auto first = task_stop(id);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(take_lock(id).has_value());

  // The entry still has its lock, so this start succeeds only because it does not try the file
  // again.
  start(id);
  EXPECT_TRUE(first->is_stopped());
  auto second = task_stop(id);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_stopped());
}

TEST_F(Start, ALockHeldElsewhereLeavesItStoppedWithoutLockOrTask) {
  const auto id = fresh_coffer_id();
  auto elsewhere = take_lock(id);
  ASSERT_TRUE(elsewhere);
  f.run(holder::receivers_insert(r, std::nullopt, id));
  start(id);
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
  EXPECT_EQ(r.status_snapshot(id).message, std::string(held_elsewhere));
  EXPECT_EQ(task_stop(id), nullptr);
  // Once the other guard is gone the file is free, so the refused start kept nothing.
  elsewhere.reset();
  EXPECT_TRUE(take_lock(id).has_value());
}

TEST_F(Start, AResumeClearsThePausedMarkEvenWhenTheLockIsThenRefused) {
  const auto id = add_joined(/*paused=*/true);
  auto elsewhere = take_lock(id);
  f.run(holder::receivers_insert(r, std::nullopt, id));
  start(id, /*resume=*/true);
  EXPECT_FALSE(paused_in_store(id));
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
}

TEST_F(Start, AResumeWhoseRecordFailsStopsBeforeTheLock) {
  const auto id = fresh_coffer_id();  // no row: the store refuses the change
  f.run(holder::receivers_insert(r, std::nullopt, id));
  start(id, /*resume=*/true);
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
  EXPECT_TRUE(r.status_snapshot(id).message.has_value());
  // Free because the start ended at the failed store change, before its lock step.
  EXPECT_TRUE(take_lock(id).has_value());
}

}  // namespace
}  // namespace lumbrel_app::receiving

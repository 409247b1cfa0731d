/*
 * Runs the holder against lock files and spawned tasks. The fixture puts entries straight into
 * `running`, runs a holder call to its end, and the test then looks at what is left. Whether a
 * lock is held is judged by trying its file again, and whether a task was awaited by the counter
 * it raises as it ends.
 */
#include "app/receiving/holder/holder.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/receiving/testing/plain_holder.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving::holder {
namespace {

using lumbrel_app::testing::fresh_coffer_id;

// The order of the members matters: `held` is made first, the app fixture is built around it, and
// `r` names the same object, so marks made through the app can be read back through `r`.
struct Holder : ::testing::Test {
  std::shared_ptr<receiving::testing::PlainHolder> held = std::make_shared<receiving::testing::PlainHolder>();
  lumbrel_app::testing::AppFixture f{held};
  Receivers& r = *held;

  LockFileGuard take_lock(const CofferId& id) {
    auto g = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, id));
    EXPECT_TRUE(g && *g);
    return std::move(**g);
  }
  // When the lock is free the probe takes it and lets it go on return, so asking does not keep it.
  // A failed try also reads as not free.
  bool lock_is_free(const CofferId& id) {
    auto g = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, id));
    return g && *g;
  }
  // A task that ends when its stop comes (or never, when deaf), counting
  // its ends.
  ReceiverTask spawn_task(std::atomic<int>& ended, bool deaf = false) {
    auto stop = std::make_shared<ReceiverStop>();
    // Captures nothing: what the task needs is passed in and lives in its frame. The counter goes
    // in as a pointer, so it must outlive every task that hears its stop.
    auto body = [](std::shared_ptr<ReceiverStop> s, std::atomic<int>* n, bool ignores) -> asio::awaitable<void> {
      if (ignores) {
        // Nothing else can reach this signal, so the wait never ends and the counter stays
        // untouched.
        ReceiverStop never;
        co_await lumbrel_core::download::events::receive_wait_wakeup(never);
      }
      co_await lumbrel_core::download::events::receive_wait_wakeup(*s);
      ++*n;
    };
    return ReceiverTask{stop, f.runtime.handle().spawn(body(stop, &ended, deaf))};
  }
  // Overwrites without the stop that receivers_insert gives an older task, so use it only for a
  // coffer that has no task running.
  void put_running(const CofferId& id, std::optional<LockFileGuard> lock, std::optional<ReceiverTask> task) {
    f.run([](Receivers& h, CofferId c, std::optional<LockFileGuard> l,
             std::optional<ReceiverTask> t) -> asio::awaitable<void> {
      auto map = co_await h.running.lock();
      (*map)[c] = RunningReceived{std::move(l), std::move(t)};
    }(r, id, std::move(lock), std::move(task)));
  }
  bool has_task(const CofferId& id) {
    return f.run([](Receivers& h, CofferId c) -> asio::awaitable<bool> {
      auto map = co_await h.running.lock();
      auto it = map->find(c);
      // An absent coffer answers false as well; where the entry must still be there, ask
      // receivers_contains too.
      co_return it != map->end() && it->second.task.has_value();
    }(r, id));
  }
};

TEST_F(Holder, RemoveAnswersTheLockStillHeldAndDropsEveryStatus) {
  const auto with_lock = fresh_coffer_id();
  const auto without_lock = fresh_coffer_id();
  const auto absent = fresh_coffer_id();
  put_running(with_lock, take_lock(with_lock), std::nullopt);
  put_running(without_lock, std::nullopt, std::nullopt);
  // This coffer has statuses but no entry, which shows that removal drops them even when `running`
  // never held it.
  r.write_status(absent, [](ReceivedStatus& s) { s.state = "stopped"; });
  r.add_saved_as(absent, SavedAsLine{"a:b", "a_b", 1});
  r.keep_manifest(absent, std::make_shared<Manifest>());

  auto lock = f.run(receivers_remove(r, with_lock));
  ASSERT_TRUE(lock.has_value());
  // The entry is gone, yet the file stays locked because the answer now owns the guard; the reset
  // below frees it.
  EXPECT_FALSE(lock_is_free(with_lock));
  lock.reset();
  EXPECT_TRUE(lock_is_free(with_lock));
  EXPECT_FALSE(f.run(receivers_contains(r, with_lock)));

  EXPECT_FALSE(f.run(receivers_remove(r, without_lock)).has_value());
  EXPECT_FALSE(f.run(receivers_remove(r, absent)).has_value());
  EXPECT_EQ(r.status_snapshot(absent), ReceivedStatus{});
  EXPECT_TRUE(r.saved_as_of(absent).empty());
  EXPECT_EQ(r.manifest_of(absent), nullptr);
}

TEST_F(Holder, InsertOverARunningEntryStopsItsTaskBeforeItsLockGoes) {
  const auto id = fresh_coffer_id();
  std::atomic<int> ended{0};
  put_running(id, take_lock(id), spawn_task(ended));

  // The new entry brings no lock, so a free file afterwards can only mean that the old lock was
  // closed.
  f.run(receivers_insert(r, std::nullopt, id));
  // Already counted when the call returns: the task was awaited, not merely signalled.
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(has_task(id));
  EXPECT_TRUE(lock_is_free(id));

  // Keeping it stopped does the same, then shows the words.
  put_running(id, std::nullopt, spawn_task(ended));
  // Taking the lock here works only because the insert above let it go.
  f.run(receivers_keep_stopped(r, take_lock(id), "words", *f.app, id));
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
  EXPECT_EQ(r.status_snapshot(id).message, "words");
  EXPECT_FALSE(lock_is_free(id));
}

TEST_F(Holder, StopAllWithoutTasksSetsClosingAndReturnsAtOnce) {
  put_running(fresh_coffer_id(), std::nullopt, std::nullopt);
  // With an hour's limit, a needless wait would show as a test that hangs.
  f.run(stop_all_receivers(r, std::chrono::hours(1)));
  EXPECT_TRUE(r.closing.load());
  f.run(stop_all_receivers(r, std::chrono::hours(1)));
}

TEST_F(Holder, StopAllEndsAtItsLimitWithATaskDeafToItsStop) {
  const auto deaf = fresh_coffer_id();
  const auto hearing = fresh_coffer_id();
  std::atomic<int> ended{0};
  put_running(deaf, take_lock(deaf), spawn_task(ended, /*deaf=*/true));
  put_running(hearing, std::nullopt, spawn_task(ended));

  const auto began = platform::runtime::Clock::now();
  f.run(stop_all_receivers(r, std::chrono::milliseconds(300)));
  // The map's order is not fixed, so the deaf task may be awaited first and use up the whole
  // limit. That is why `ended` is not checked here.
  EXPECT_GE(platform::runtime::Clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_FALSE(has_task(deaf));
  EXPECT_TRUE(f.run(receivers_contains(r, deaf)));
  // The task was dropped while still running, but its entry keeps the lock.
  EXPECT_FALSE(lock_is_free(deaf));
  // The second call finds no task and returns at once.
  const auto again = platform::runtime::Clock::now();
  f.run(stop_all_receivers(r, std::chrono::hours(1)));
  EXPECT_LT(platform::runtime::Clock::now() - again, std::chrono::seconds(5));
}

TEST_F(Holder, ReceivingNowListsOnlyRoundsUnderWay) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"downloading", true}, {"getting_more", true}, {"starting", false}, {"up_to_date", false}, {"", false}};
  std::vector<CofferId> expected;
  for (const auto& [word, listed] : cases) {
    const auto id = fresh_coffer_id();
    r.write_status(id, [&](ReceivedStatus& s) { s.state = word; });
    if (listed) expected.push_back(id);
  }
  auto now = r.coffers_receiving_now();
  // The statuses sit in an unordered map, so both lists are sorted before they are compared.
  std::sort(now.begin(), now.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(now, expected);
}

TEST_F(Holder, MarksReplaceTheWholeStatusAndTellTheWindow) {
  const auto id = fresh_coffer_id();
  // Fills the fields that a mark changing only the state word would leave behind; done and total
  // would then still add up to 14.
  r.write_status(id, [](ReceivedStatus& s) {
    s.state = "downloading";
    s.done = 5;
    s.total = 9;
    s.local_network_declined = true;
  });
  mark_waiting_sender(*f.app, id, 77, std::nullopt);
  auto s = r.status_snapshot(id);
  EXPECT_EQ(s.state, "waiting_sender");
  EXPECT_EQ(s.since_ms, 77u);
  EXPECT_EQ(s.message, std::nullopt);
  EXPECT_EQ(s.done + s.total, 0u);
  EXPECT_FALSE(s.local_network_declined);

  mark_wait_ended(*f.app, id, 78, "ended");
  EXPECT_EQ(r.status_snapshot(id).state, "wait_ended");
  mark_received_stopped(*f.app, id, "stopped words");
  s = r.status_snapshot(id);
  EXPECT_EQ(s.state, "stopped");
  // The 78 from the mark before must be gone, as this mark sets no time.
  EXPECT_EQ(s.since_ms, std::nullopt);
  EXPECT_EQ(s.message, "stopped words");
  // One event for each of the three marks; write_status on its own emits none.
  EXPECT_EQ(f.shell->count("received-changed"), 3u);
}

TEST_F(Holder, ABurstOfChangesRefreshesTheTrayOnce) {
  r.emit_received_changed(*f.app);
  r.emit_received_changed(*f.app);
  EXPECT_EQ(f.shell->count("received-changed"), 2u);
  EXPECT_TRUE(r.tray_refresh_pending.load());
  // Polls until n refreshes are seen or 20 seconds have passed and answers the count either way,
  // so a missing refresh fails the comparison and does not hang the test.
  auto until = [&](int n) {
    const auto deadline = platform::runtime::Clock::now() + std::chrono::seconds(20);
    while (f.desktop->tray_refreshes() < n && platform::runtime::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f.desktop->tray_refreshes();
  };
  EXPECT_EQ(until(1), 1);
  // A change after the refresh began schedules the next one.
  r.emit_received_changed(*f.app);
  EXPECT_EQ(until(2), 2);
}

TEST_F(Holder, AnEqualManifestKeepsTheOneHeld) {
  const auto id = fresh_coffer_id();
  auto first = std::make_shared<Manifest>(Manifest{"n", {}, false});
  r.keep_manifest(id, first);
  r.keep_manifest(id, std::make_shared<Manifest>(Manifest{"n", {}, false}));
  // Comparing shared pointers compares addresses, so this proves that the first object itself was
  // kept.
  EXPECT_EQ(r.manifest_of(id), first);
  auto other = std::make_shared<Manifest>(Manifest{"m", {}, false});
  r.keep_manifest(id, other);
  EXPECT_EQ(r.manifest_of(id), other);
}

}  // namespace
}  // namespace lumbrel_app::receiving::holder

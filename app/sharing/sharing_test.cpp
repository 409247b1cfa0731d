/*
 * Tests the races between starting, stopping and marking a coffer, with a scripted serving in
 * place of the real one. A script makes a serve wait, fail or never return, which lets a test hold
 * a start halfway and change the map under it. The results are read from the map, from the stop
 * counts of the fakes and from the numbers of events and tray refreshes. A last test checks the
 * two map queries without the fixture.
 */
#include "app/sharing/sharing.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/fakes.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::sharing {
namespace {

using namespace state;
using testing::AppFixture;
using testing::FakeServing;
using Outcome = FakeServing::Outcome;

struct SharingTest : ::testing::Test, AppFixture {
  CofferId id = testing::fresh_coffer_id();
  // Runs the start on another thread, so that the test can act while the serve is being held.
  std::future<void> start() {
    return std::async(std::launch::async, [this] { run(start_sharing_coffer(*app, id)); });
  }
  // Tells whether the coffer has an entry in the given state; a missing entry gives false.
  template <class T>
  bool entry_is() {
    // The fixture and the id are passed as arguments and not captured: a coroutine keeps its
    // parameters in its own frame but reaches captures through the lambda object.
    return run([](AppFixture& f, CofferId c) -> asio::awaitable<bool> {
      auto map = co_await f.state->sharing.lock();
      auto it = map->find(c);
      co_return it != map->end() && std::holds_alternative<T>(it->second);
    }(*this, id));
  }
  // Overwrites the entry as a stop or another operation would; an empty value erases it.
  void set_entry(std::optional<SharingEntry> e) {
    run([](AppFixture& f, CofferId c, std::optional<SharingEntry> entry) -> asio::awaitable<void> {
      auto map = co_await f.state->sharing.lock();
      if (entry) {
        (*map)[c] = *entry;
      } else {
        map->erase(c);
      }
    }(*this, id, std::move(e)));
  }
};

TEST_F(SharingTest, TwoStartsServeOnce) {
  serving->script({Outcome::wait});
  auto first = start();
  // Once the serve has been called, the entry is known to be starting, so the second start meets
  // it in that state.
  ASSERT_TRUE(serving->wait_for_serves(1));
  run(start_sharing_coffer(*app, id));  // finds it starting: does nothing
  serving->release();
  first.get();
  EXPECT_EQ(serving->serves(), 1);
  EXPECT_TRUE(entry_is<Running>());
  // One event for starting and one for running; the second start adds none.
  EXPECT_EQ(shell->count("sharing-changed"), 2u);
}

TEST_F(SharingTest, AStopOrABusyMarkWhileStartingWins) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "stopped");
    serving->script({Outcome::wait});
    auto before = shell->count("sharing-changed");
    auto starting = start();
    // Both rounds use the same fake, whose count goes on: the first round waits for serve 1, the
    // second for serve 2.
    ASSERT_TRUE(serving->wait_for_serves(busy ? 2 : 1));
    // Changes the map while the serve is held, so the start finds its claim gone when it wakes up.
    set_entry(busy ? std::optional<SharingEntry>(Busy{"renaming"}) : std::nullopt);
    serving->release();
    starting.get();
    // The fresh serving was stopped again; the start announced only itself.
    ASSERT_FALSE(serving->started().empty());
    EXPECT_EQ(serving->started().back()->stops(), 1);
    EXPECT_EQ(shell->count("sharing-changed"), before + 1);
    EXPECT_EQ(entry_is<Busy>(), busy);
    // Clears the busy mark, which would otherwise keep a later start from going ahead.
    set_entry(std::nullopt);
  }
}

TEST_F(SharingTest, AFailedStartIsShownAndCanStartAgain) {
  platform::log::testing::CaptureLog log("warn");
  serving->script({Outcome::fail});
  run(start_sharing_coffer(*app, id));
  EXPECT_TRUE(entry_is<FailedToStart>());
  EXPECT_EQ(log.count("sharing did not start"), 1u);
  // A failed entry does not block a new start. The script held a single failure, and this second
  // serve succeeds.
  run(start_sharing_coffer(*app, id));
  EXPECT_TRUE(entry_is<Running>());
  // Two events for each of the two starts, as a failure is announced like a success; the tray
  // refreshes add up the same way.
  EXPECT_EQ(shell->count("sharing-changed"), 4u);
  EXPECT_EQ(desktop->tray_refreshes(), 4);
}

TEST_F(SharingTest, StoppingAllEndsWithinItsLimitWhateverHangs) {
  serving->script({Outcome::never});
  auto hanging = start();  // its serve never returns
  ASSERT_TRUE(serving->wait_for_serves(1));
  // Counts the call to stop but does not finish it, so it can only be left behind at the deadline.
  auto stuck = std::make_shared<testing::FakeRunning>(/*ignores_stop=*/true);
  auto fine = std::make_shared<testing::FakeRunning>();
  run([](AppFixture& f, std::shared_ptr<RunningSharing> a, std::shared_ptr<RunningSharing> b) -> asio::awaitable<void> {
    // With the hanging start the map now holds four entries: one starting, two running and one
    // busy.
    auto map = co_await f.state->sharing.lock();
    (*map)[testing::fresh_coffer_id()] = Running{a};
    (*map)[testing::fresh_coffer_id()] = Running{b};
    (*map)[testing::fresh_coffer_id()] = Busy{"removing"};
  }(*this, stuck, fine));

  auto stopping = std::async(std::launch::async, [this] { run(stop_all_sharing(*state, std::chrono::milliseconds(200))); });
  // The stop is limited to 200 milliseconds; the 20 seconds leave room for a slow machine and
  // still catch a real hang.
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The stuck sharing was asked to stop too, and it did not keep the other from being asked.
  EXPECT_EQ(stuck->stops(), 1);
  EXPECT_EQ(fine->stops(), 1);
  auto left = run([](AppFixture& f) -> asio::awaitable<std::size_t> {
    auto map = co_await f.state->sharing.lock();
    co_return map->size();
  }(*this));
  // Starting and busy entries are taken out along with the running ones.
  EXPECT_EQ(left, 0u);
  // Must come before the wait below, which would otherwise block on the held serve. Using wait and
  // not get leaves an exception from the interrupted run unthrown here.
  runtime.shutdown();  // ends the serve that never returns
  hanging.wait();
}

}  // namespace
}  // namespace lumbrel_app::sharing

namespace lumbrel_app::sharing {
namespace {

// Builds the map by hand, with no other thread using it, so no lock is needed.
TEST(ReadersNow, OnlyARunningEntryHasReaders) {
  state::SharingMap map;
  const auto running = testing::fresh_coffer_id();
  const auto starting = testing::fresh_coffer_id();
  const auto failed = testing::fresh_coffer_id();
  const auto busy = testing::fresh_coffer_id();
  map[running] = state::Running{std::make_shared<testing::FakeRunning>(false, 3)};
  map[starting] = state::Starting{};
  map[failed] = state::FailedToStart{"gone"};
  map[busy] = state::Busy{"renaming"};
  EXPECT_EQ(readers_now(map, running), 3u);
  // The last id was never put in the map and covers a coffer without an entry.
  for (const auto& id : {starting, failed, busy, testing::fresh_coffer_id()}) EXPECT_EQ(readers_now(map, id), 0u);
  EXPECT_TRUE(sharing_on(map, running));
  // A starting coffer counts as on although it has no readers yet.
  EXPECT_TRUE(sharing_on(map, starting));
  EXPECT_FALSE(sharing_on(map, failed));
  EXPECT_FALSE(sharing_on(map, busy));
}

}  // namespace
}  // namespace lumbrel_app::sharing

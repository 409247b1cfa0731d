/*
 * Checks marking, clearing and notifying with fakes in place of the serving, the shell and the
 * desktop. The fixture reads and writes the sharing map under the same lock as the tested code.
 * The tests plant entries, run a coroutine and compare the entry and the fakes' counters
 * afterwards.
 */
#include "app/busy/busy.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::busy {
namespace {

using namespace state;
using testing::AppFixture;
using testing::FakeRunning;

struct BusyTest : ::testing::Test, AppFixture {
  // Returns a copy, so it can be examined after the lock is released; nullopt means the coffer has
  // no entry. The coroutine lambda takes parameters instead of captures because parameters live in
  // the coroutine frame, while captures stay in the lambda object.
  std::optional<SharingEntry> entry(const CofferId& id) {
    return run([](AppFixture& f, CofferId c) -> asio::awaitable<std::optional<SharingEntry>> {
      auto map = co_await f.state->sharing.lock();
      auto it = map->find(c);
      if (it == map->end()) co_return std::nullopt;
      co_return it->second;
    }(*this, id));
  }
  void put(const CofferId& id, SharingEntry e) {
    run([](AppFixture& f, CofferId c, SharingEntry en) -> asio::awaitable<void> {
      auto map = co_await f.state->sharing.lock();
      (*map)[c] = std::move(en);
    }(*this, id, std::move(e)));
  }
  std::expected<void, std::string> mark(const CofferId& id, std::string_view doing = kRemoving) {
    return run(mark_busy_and_stop_serving(*app, id, doing));
  }
};

TEST_F(BusyTest, MarkingReplacesWhatWasThereAndStopsOnlyARunningServing) {
  struct Case {
    const char* name;
    std::optional<SharingEntry> before;
  };
  auto running = std::make_shared<FakeRunning>();
  const Case cases[] = {
      {"no entry", std::nullopt},
      {"failed", FailedToStart{"it broke"}},
      {"running", Running{running}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = testing::fresh_coffer_id();
    if (c.before) put(id, *c.before);
    // The fakes keep counting from row to row, so each row compares with the counts just before
    // its own mark.
    const auto events = shell->count("sharing-changed");
    const auto trays = desktop->tray_refreshes();
    ASSERT_TRUE(mark(id, kChangingLink).has_value());
    auto now = entry(id);
    ASSERT_TRUE(now && std::holds_alternative<Busy>(*now));
    EXPECT_EQ(std::get<Busy>(*now).what, "Changing the sharing link\u2026");
    EXPECT_EQ(shell->count("sharing-changed"), events + 1);
    EXPECT_EQ(desktop->tray_refreshes(), trays + 1);
  }
  // One stop in total: the running row alone carries this serving.
  EXPECT_EQ(running->stops(), 1);
  EXPECT_EQ(serving->serves(), 0);
}

TEST_F(BusyTest, ABusyOrStartingCofferRefusesAndStaysAsItWas) {
  struct Case {
    SharingEntry before;
    std::string_view refusal;
  };
  // The planted text differs from the one the refused mark brings, so an overwritten entry would
  // show below.
  const Case cases[] = {{Busy{"Removing\u2026"}, kBusy}, {Starting{}, kStillStarting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const auto id = testing::fresh_coffer_id();
    put(id, c.before);
    const auto events = shell->count("sharing-changed");
    auto r = mark(id, kChangingLink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
    const auto after = entry(id);
    ASSERT_TRUE(after.has_value());
    // The index tells just which alternative the variant holds; the busy text needs its own check.
    EXPECT_EQ(after->index(), c.before.index());
    if (const auto* b = std::get_if<Busy>(&*after)) {
      EXPECT_EQ(b->what, "Removing\u2026");
    }
    EXPECT_EQ(shell->count("sharing-changed"), events);
  }
  // A second mark right after a first is the busy case too.
  const auto id = testing::fresh_coffer_id();
  ASSERT_TRUE(mark(id).has_value());
  EXPECT_EQ(mark(id, kChangingLink).error(), kBusy);
  EXPECT_EQ(std::get<Busy>(*entry(id)).what, "Removing\u2026");
}

TEST_F(BusyTest, ClearingRestartsOnlyAWantedCofferThatIsStillThere) {
  struct Case {
    const char* name;
    bool wanted;
    bool removing;
    bool stored;
    bool restarts;
  };
  // The last two rows want sharing and still stay off: one coffer is flagged as being removed, the
  // other has an id that was not stored.
  const Case cases[] = {
      {"wanted", true, false, true, true},
      {"not wanted", false, false, true, false},
      {"being removed", true, true, true, false},
      {"no row", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = c.stored ? add_owned(c.name, c.wanted).coffer_id : testing::fresh_coffer_id();
    if (c.removing) {
      ASSERT_TRUE(state->store->set_removing(id).has_value());
    }
    ASSERT_TRUE(mark(id).has_value());
    const auto serves = serving->serves();
    run(clear_busy_mark(*app, id));
    if (c.restarts) {
      // The restart runs in the background after clear_busy_mark returns, hence the wait before
      // the count is compared.
      ASSERT_TRUE(serving->wait_for_serves(serves + 1));
    } else {
      // The mark is gone and no start has put another entry in its place.
      EXPECT_FALSE(entry(id).has_value());
    }
    EXPECT_EQ(serving->serves(), serves + (c.restarts ? 1 : 0));
  }
}

TEST_F(BusyTest, OnlyARunningServingIsNotified) {
  auto running = std::make_shared<FakeRunning>();
  const auto on = testing::fresh_coffer_id();
  put(on, Running{running});
  run(notify_coffer_task(*state, on));
  EXPECT_EQ(running->notifies(), 1);
  // Wrapping each value in SharingEntry gives the braced list a single element type, which the
  // loop needs.
  for (SharingEntry other : {SharingEntry(Busy{"Removing\u2026"}), SharingEntry(Starting{}),
                             SharingEntry(FailedToStart{"no"})}) {
    const auto id = testing::fresh_coffer_id();
    put(id, other);
    run(notify_coffer_task(*state, id));
    EXPECT_EQ(entry(id)->index(), other.index());
  }
  // An id without an entry returns early, so the count stays at the 1 from the running coffer.
  run(notify_coffer_task(*state, testing::fresh_coffer_id()));
  EXPECT_EQ(running->notifies(), 1);
}

}  // namespace
}  // namespace lumbrel_app::busy

// Waiting links against the real serving side over QUIC on 127.0.0.1, with a
// home folder of the test's own (its Downloads is the default folder).
#include "app/receiving/waiting/waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/receiving/start.hpp"
#include "app/receiving/testing/recorded_waits.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_app::receiving::waiting {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
using lumbrel_core::transport::quay::handler::testing::write_file;

// Every test gets its own home folder and set of receivers. Members are initialised in the order
// they are declared: `f` is built from `held`, and `home` from `f`.
struct Waiting : ::testing::Test {
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  std::filesystem::path home = f.dir / "home";

  void SetUp() override {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  // Runs while `f` and `held` still exist, so the tasks are stopped before what they use is
  // destroyed.
  void TearDown() override { f.run(holder::stop_all_receivers(*held, std::chrono::seconds(5))); }

  // The order matters: a turn looks for the store's waiting row, and `start_waiting_link` does
  // nothing unless the receivers hold the coffer. A failed ASSERT leaves this helper only, not the
  // test that called it.
  void start(const Ticket& t, std::uint64_t added_at_ms) {
    ASSERT_TRUE(f.state->store->add_waiting_link(t.coffer_id, added_at_ms));
    f.run(holder::receivers_insert(*held, std::nullopt, t.coffer_id));
    f.run(start_waiting_link(lumbrel_core::ticket::Ticket(t), std::nullopt, std::chrono::milliseconds(0), *f.app,
                             t.coffer_id, added_at_ms));
  }
  // The status once its state is one of `words` (or the last one seen after 20 s).
  holder::ReceivedStatus status_once(const CofferId& id, std::string_view word,
                                     std::vector<std::string_view> or_words = {}) {
    or_words.push_back(word);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polled because the waiting task writes its status on its own time. After the deadline the
    // last status is returned, so the caller's EXPECT can show what it was.
    auto s = held->status_snapshot(id);
    while (std::find(or_words.begin(), or_words.end(), s.state) == or_words.end() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = held->status_snapshot(id);
    }
    return s;
  }
};

TEST_F(Waiting, ALinkAdded30DaysAgoEndsAtOnceWithoutAsking) {
  const auto t = receiving::testing::sample_ticket();
  // The deadline works out as the time of this call, so the task finds it reached on its first
  // check, before any delay or attempt.
  start(t, holder::now_ms() - wait_limit_ms);
  auto s = status_once(t.coffer_id, "wait_ended");
  EXPECT_EQ(s.state, "wait_ended");
  EXPECT_EQ(s.message, std::string(thirty_days_words));
  // The deadline is checked before the batch folder is made, so not even its parent appears.
  EXPECT_FALSE(std::filesystem::exists(f.data_dir / "previews"));
}

TEST_F(Waiting, ALockHeldElsewhereIsShownAndTriedAgainLater) {
  const auto t = receiving::testing::sample_ticket();
  // The test plays the other program by holding the coffer's download lock itself.
  auto elsewhere =
      lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, t.coffer_id));
  ASSERT_TRUE(elsewhere && *elsewhere);
  receiving::testing::RecordedWaits recorded;
  // The retry has to stay in its pause while the first status is read; `release` further down lets
  // it go on.
  recorded.gated = true;
  recorded.install(*held);
  start(t, holder::now_ms());
  // Read without polling: `start` returns only after `start_waiting_link` has finished, and that
  // has written the status by then.
  auto s = held->status_snapshot(t.coffer_id);
  EXPECT_EQ(s.state, "waiting_sender");
  EXPECT_EQ(s.message, std::string(lock_held_words));
  // It is tried again a minute later; once the other holder let go, the
  // retry takes the lock and asks the sender.
  EXPECT_EQ(recorded.once(1), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(60)});
  // Let go before the gate opens, or the retry would find the lock still taken and wait another
  // minute.
  elsewhere->reset();
  recorded.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The retry starts the link without a message, so the words about the lock disappear once it has
  // taken the lock.
  while (held->status_snapshot(t.coffer_id).message && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s = held->status_snapshot(t.coffer_id);
  EXPECT_EQ(s.state, "waiting_sender");
  EXPECT_EQ(s.message, std::nullopt);
  auto again = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, t.coffer_id));
  ASSERT_TRUE(again);
  // An empty inner result means the lock is taken, here by the link's entry.
  EXPECT_FALSE(*again) << "the retry holds the coffer's lock";
}

TEST_F(Waiting, ASenderAwayShowsNoMessageAndLeavesNoFolderOnceStopped) {
  auto t = receiving::testing::sample_ticket();
  // Replaces both of the sample's hints with a loopback address where no sender is expected to
  // answer.
  t.hints = {lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 9}};
  const auto added = holder::now_ms();
  start(t, added);
  auto s = status_once(t.coffer_id, "waiting_sender");
  // The time shown is when the link was added, not when the task started or last asked.
  EXPECT_EQ(s.since_ms, added);
  EXPECT_EQ(s.message, std::nullopt);
  (void)f.run(holder::receivers_remove(*held, t.coffer_id));
  const auto previews = f.data_dir / "previews";
  // Both are right: the task may be stopped before it makes its batch folder, or it made one and
  // removed it on the way out.
  EXPECT_TRUE(!std::filesystem::exists(previews) || std::filesystem::is_empty(previews));
}

TEST_F(Waiting, ASenderAwayIsAskedAgainAfterLongerWaitsWithoutAMessage) {
  receiving::testing::RecordedWaits recorded;
  // Three waits are enough to see the growth; the stop then ends the asking loop.
  recorded.stop_after = 3;
  recorded.install(*held);
  auto t = receiving::testing::sample_ticket();
  t.hints = {lumbrel_core::ticket::address_hint::Ipv4{{127, 0, 0, 1}, 9}};
  const auto added = holder::now_ms();
  start(t, added);
  using std::chrono::seconds;
  // The same kind of failure each time, so each wait is worked out from the one before: 15 s, 30
  // s, 60 s. The first delay of 0 is not among them because it does not go through
  // `pause_after_failure`.
  EXPECT_EQ(recorded.once(3), (std::vector<std::chrono::nanoseconds>{seconds(15), seconds(30), seconds(60)}));
  auto s = held->status_snapshot(t.coffer_id);
  EXPECT_EQ(s.state, "waiting_sender");
  EXPECT_EQ(s.since_ms, added);
  EXPECT_EQ(s.message, std::nullopt);
}

// Adds a sender that does answer: an owner serving one version of a shared folder on loopback.
struct Answering : Waiting {
  std::optional<owner_fx::Owner> owner;
  Ticket ticket;
  // Has to run before `start`, since it fills in the ticket. The name given here is the one the
  // listing proposes a folder for.
  void serve(const std::string& name) {
    write_file(f.dir / "share" / "a.jpg", 1000);
    const auto coffer = owner_fx::new_owner_coffer(f.dir / "share", f.dir / "cache");
    const auto version = owner_fx::make_owner_version(coffer, name, 1);
    // The lambda's captures last until the end of this statement, and `f.run` returns the
    // coroutine's result within it.
    owner = f.run([&]() -> asio::awaitable<owner_fx::Owner> {
      auto o = owner_fx::start_owner(coffer, owner_fx::loopback_quic_endpoint(f.runtime));
      co_await owner_fx::serve_owner_version(o, coffer, version);
      co_return o;
    }());
    // The ticket carries the manifest hash of the very version being served.
    ticket = owner_fx::owner_ticket(coffer, owner->endpoint, 1, version.record.record.manifest_hash);
  }
  // The receivers stop first, while the owner can still answer them; then its publisher is
  // stopped. `owner` is empty if the test never got as far as serving.
  void TearDown() override {
    Waiting::TearDown();
    if (owner) f.run(lumbrel_core::transport::quay::publisher::publisher_stop(owner->publisher));
  }
};

TEST_F(Answering, AnAnswerTurnsTheLinkIntoAReceivedCofferInAFolderOfItsOwn) {
  serve("Photos");
  start(ticket, holder::now_ms());
  // Started: the receiver takes it on from "starting".
  auto s = status_once(ticket.coffer_id, "starting", {"downloading", "up_to_date"});
  EXPECT_NE(s.state, "waiting_sender");
  const auto folder = home / "Downloads" / "Photos";
  EXPECT_TRUE(std::filesystem::exists(folder / ".lumbrel-received"));
  // The store can be read right away: the turn records the coffer and deletes the waiting row
  // before it starts the receiver.
  auto row = f.state->store->get_joined_coffer(ticket.coffer_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->output_dir, folder);
  EXPECT_EQ((*row)->name, "Photos");
  auto links = f.state->store->list_waiting_links();
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
}

TEST_F(Answering, ANameThatIsNoFolderStaysOneComponentInTheDefaultFolder) {
  // Taken as a path, this name would mean a folder "b" inside "a".
  serve("a/b");
  start(ticket, holder::now_ms());
  EXPECT_NE(status_once(ticket.coffer_id, "starting", {"downloading", "up_to_date"}).state, "waiting_sender");
  auto row = f.state->store->get_joined_coffer(ticket.coffer_id);
  ASSERT_TRUE(row && *row);
  // The slash becomes an underscore, so the coffer gets a single folder directly in Downloads.
  EXPECT_EQ((*row)->output_dir, home / "Downloads" / "a_b");
}

TEST_F(Answering, AFolderThatIsSharedEndsTheWaitingForGood) {
  serve("Photos");
  // The shared folder is the home itself, so the proposed Downloads/Photos lies inside it and the
  // folder check refuses it.
  auto shared = f.add_owned("home");  // its folder holds the default folder
  ASSERT_EQ(shared.root_path, home);
  start(ticket, holder::now_ms());
  auto s = status_once(ticket.coffer_id, "wait_ended");
  EXPECT_EQ(s.state, "wait_ended");
  ASSERT_TRUE(s.message);
  // Just the fixed start and end are compared; the reason between them is worded by the folder
  // check.
  EXPECT_TRUE(s.message->starts_with("It cannot be saved in Downloads: ")) << *s.message;
  EXPECT_TRUE(s.message->ends_with(" Forget it, then add the link again and choose another place.")) << *s.message;
  // The check comes before the folder is created, so a refusal leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "Photos"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::waiting

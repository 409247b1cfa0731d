/*
 * Feeds ReceivingState hand-made download events and owner notices, then checks the holder's
 * status, the busy flag on a watch channel and the count of window notices. Events go through
 * on_notice, as the download's own do, while note_up_to_date and note_waiting are called directly.
 * The order of calls matters: a round's start clears what earlier events left, and a later note is
 * judged by what that round wrote or could not write.
 */
#include "app/receiving/note.hpp"

#include <gtest/gtest.h>

#include "app/receiving/testing/plain_holder.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving {
namespace {

namespace ev = lumbrel_core::download::events::event;
using lumbrel_core::download::events::DownloadEvent;
using lumbrel_core::download::events::OwnerAwayNotice;
using lumbrel_core::download::events::OwnerBackNotice;
using InTheWay = lumbrel_core::download::folder::EntryPlan::InTheWay;
namespace wr = backoff::wait_reason;

// The holder is declared before the app fixture that takes it; `busy` and `noting` stay empty
// until SetUp has made the channel they share.
struct Noting : ::testing::Test {
  std::shared_ptr<receiving::testing::PlainHolder> held = std::make_shared<receiving::testing::PlainHolder>();
  lumbrel_app::testing::AppFixture f{held};
  holder::CofferId id = lumbrel_app::testing::fresh_coffer_id();
  std::optional<platform::runtime::watch::Receiver<bool>> busy;
  std::optional<ReceivingState> noting;

  void SetUp() override {
    // The sending half goes to the state writer and the receiving half stays here, so a test reads
    // the flag as a listener would. The reporter is null.
    auto [tx, rx] = platform::runtime::watch::channel(false);
    busy.emplace(std::move(rx));
    noting.emplace(*f.app, id, std::move(tx), nullptr);
  }
  void event(DownloadEvent e) { noting->on_notice(std::move(e)); }
  holder::ReceivedStatus status() { return held->status_snapshot(id); }
  std::size_t emitted() { return f.shell->count("received-changed"); }
};

TEST_F(Noting, ARoundCountsFilesUpToItsTotal) {
  event(ev::RoundStarted{});
  EXPECT_EQ(status(), holder::cleared_status("downloading"));
  EXPECT_TRUE(*busy->borrow());
  event(ev::BytesToFetch{1000});
  // The file begins with 100 bytes already here and 200 more are reported, so 300 are done.
  event(ev::LargeFileStarted(600, 100, "a"));
  event(ev::LargeFileProgress(200, "a"));
  EXPECT_EQ(status().done, 300u);
  // Landing puts the file's whole size in place of its partial count: 600, not 300 + 600.
  event(ev::FileLanded(600, {}, "a"));
  EXPECT_EQ(status().done, 600u);
  event(ev::FileCopiedLocally(300, "b"));
  EXPECT_EQ(status().done, 900u);
  // Counted progress past the total shows the total.
  event(ev::LargeFileStarted(500, 0, "c"));
  // 900 bytes were done before this file, so its 500 would make 1400 of 1000.
  event(ev::LargeFileProgress(500, "c"));
  EXPECT_EQ(status().done, 1000u);
  EXPECT_EQ(status().total, 1000u);

  noting->note_up_to_date(3);
  EXPECT_EQ(status(), holder::cleared_status("up_to_date"));
  EXPECT_FALSE(*busy->borrow());
}

TEST_F(Noting, AWaitKeepsWhenItBeganWhileItLasts) {
  noting->note_waiting(wr::SenderAway{"x"});
  const auto first = status().since_ms;
  ASSERT_TRUE(first);
  EXPECT_EQ(status().message, backoff::waiting_reason_words(wr::SenderAway{"x"}));
  // 5 is far from any real clock reading, so finding it again after the next wait shows that the
  // start time was carried over and not taken anew.
  held->write_status(id, [](holder::ReceivedStatus& s) { s.since_ms = 5; });
  noting->note_waiting(wr::DiskFull{});
  EXPECT_EQ(status().since_ms, 5u);
  EXPECT_EQ(status().message, backoff::waiting_reason_words(wr::DiskFull{}));

  for (const char* before : {"downloading", "stopped"}) {
    held->write_status(id, [&](holder::ReceivedStatus& s) { s = holder::cleared_status(before); });
    noting->note_waiting(wr::Changing{});
    ASSERT_TRUE(status().since_ms);
    EXPECT_GT(*status().since_ms, 5u) << before;
  }
  // The download's owner notices read as the same states.
  noting->on_notice(OwnerAwayNotice{std::chrono::seconds(15), true, std::nullopt});
  EXPECT_EQ(status().message, backoff::waiting_reason_words(wr::LinkNotShared{}));
  noting->on_notice(OwnerBackNotice{4});
  EXPECT_EQ(status().state, "up_to_date");
}

// A version with files it could not write is not up to date, whatever
// notes it after: the coffer stays downloading with how many and why, and
// no longer keeps the computer awake.
TEST_F(Noting, FilesLeftUnwrittenAreNotUpToDate) {
  struct Case {
    std::vector<DownloadEvent> left;
    std::string words;
  };
  // An occupied file and an occupied place both count as files of the user's, and their sentence
  // comes last. A file that cannot be placed counts as a bad name when no reason is given, as a
  // shortcut or a file in the way by its fourth argument, and as not allowed when a folder is
  // named. The last case names the first folder met and sums both: 2 + 1 = 3 files.
  const std::vector<Case> cases{
      {{ev::FileOccupied(10, "a"), ev::PlaceOccupied("b"), ev::FileCannotPlace(5, "c:d")},
       "1 file was not written: its name cannot be stored here. 2 files of yours were kept as they are."},
      {{ev::FileCannotPlace(5, "c:d"), ev::FileCannotPlace(5, "e:f")},
       "2 files were not written: their names cannot be stored here."},
      {{ev::FileCannotPlace(5, "l", std::nullopt, InTheWay::Shortcut)},
       "1 file was not written: a shortcut to another place is in its way."},
      {{ev::FileCannotPlace(5, "l/a", std::nullopt, InTheWay::Shortcut),
        ev::FileCannotPlace(5, "l/b", std::nullopt, InTheWay::Shortcut),
        ev::FileCannotPlace(5, "f/c", std::nullopt, InTheWay::File), ev::FileCannotPlace(5, "c:d")},
       "1 file was not written: its name cannot be stored here. 2 files were not written: a shortcut to another "
       "place is in each one's way. 1 file was not written: a file here is in the way of its folder."},
      {{ev::FileCannotPlace(5, "a-locked/x", "a-locked")},
       "1 file was not written: Lumbrel may not write in \u201ca-locked\u201d."},
      {{ev::FileCannotPlace(5, "a-locked/x", "a-locked"), ev::FileCannotPlace(5, "a-locked/y", "a-locked"),
        ev::FileCannotPlace(5, "b/z", "b"), ev::FileCannotPlace(5, "c:d")},
       "1 file was not written: its name cannot be stored here. 3 files were not written: Lumbrel may not write in "
       "\u201ca-locked\u201d and other folders."},
  };
  // One state writer serves every case, so the exact counts in the words also show that a round's
  // start drops the counts of the round before.
  for (const Case& c : cases) {
    event(ev::RoundStarted{});
    event(ev::BytesToFetch{1000});
    event(ev::FileLanded(600, {}, "x"));
    for (const auto& e : c.left) event(e);
    // After a round that wrote everything this call gives up to date; here the unwritten files
    // turn it into downloading, with the 600 of 1000 bytes kept.
    noting->note_up_to_date(3);
    auto s = status();
    EXPECT_EQ(s.state, "downloading");
    EXPECT_EQ(s.message, c.words);
    EXPECT_EQ(s.done, 600u);
    EXPECT_EQ(s.total, 1000u);
    EXPECT_FALSE(*busy->borrow());
    // Still so once the sender, away while it was followed, is back.
    noting->on_notice(OwnerAwayNotice{std::chrono::seconds(15), false, std::nullopt});
    EXPECT_EQ(status().state, "waiting");
    // The notice carries a value, which would otherwise read as up to date. The words come back
    // from the round's counts, which the wait in between did not clear.
    noting->on_notice(OwnerBackNotice{3});
    EXPECT_EQ(status().state, "downloading");
    EXPECT_EQ(status().message, c.words);
  }
  // The next round that writes everything is up to date.
  event(ev::RoundStarted{});
  noting->note_up_to_date(4);
  EXPECT_EQ(status(), holder::cleared_status("up_to_date"));
}

// Files of the user's own, left at their places, keep it up to date.
TEST_F(Noting, TheUsersOwnFilesKeptLeaveItUpToDate) {
  for (const auto& [kept, words] : std::vector<std::pair<int, std::string>>{
           {1, "1 file of yours was kept as it is."}, {2, "2 files of yours were kept as they are."}}) {
    event(ev::RoundStarted{});
    event(ev::BytesToFetch{1000});
    event(ev::FileOccupied(10, "a"));
    if (kept == 2) event(ev::PlaceOccupied("b"));
    noting->note_up_to_date(3);
    EXPECT_EQ(status().state, "up_to_date");
    EXPECT_EQ(status().message, words);
    EXPECT_FALSE(*busy->borrow());
  }
}

TEST_F(Noting, APartialVersionGetsMoreWhileTheSenderIsFollowed) {
  event(ev::RoundStarted{});
  event(ev::BytesToFetch{600});
  event(ev::FileLanded(600, {}, "a"));
  event(ev::PartialLanded{2});
  EXPECT_EQ(status().state, "getting_more");
  EXPECT_EQ(status().done, 600u);
  EXPECT_TRUE(*busy->borrow());
  event(ev::OwnerAway(lumbrel_core::errors::FetchError(lumbrel_core::errors::FetchError::Unreachable{"gone"})));
  EXPECT_EQ(status().state, "waiting");
  // Coming back without a value leads to the state from before the wait, and the wait's message
  // and start time go away.
  event(ev::OwnerBack{});
  EXPECT_EQ(status().state, "getting_more");
  EXPECT_FALSE(status().message);
  EXPECT_FALSE(status().since_ms);

  // Left unwritten, a partial version is not all here so far either.
  event(ev::RoundStarted{});
  event(ev::FileCannotPlace(10, "a:b"));
  event(ev::PartialLanded{3});
  EXPECT_EQ(status().state, "downloading");
  EXPECT_TRUE(status().message);
}

TEST_F(Noting, ProgressTellsTheWindowAtMostEvery250MsAndStatesAtOnce) {
  event(ev::RoundStarted{});
  const auto after_start = emitted();
  event(ev::LargeFileStarted(600, 0, "a"));
  event(ev::LargeFileProgress(10, "a"));
  // The round's start has just told the window, so progress within 250 ms of it sends no further
  // notice.
  EXPECT_EQ(emitted(), after_start);
  event(ev::RoundStarted{});
  EXPECT_EQ(emitted(), after_start + 1);
}

TEST_F(Noting, SavedLinesAndTheManifestAreKeptPerRound) {
  event(ev::RoundStarted{});
  event(ev::SavedUnderOtherName({"a:b", "a_b", 1}));
  EXPECT_EQ(held->saved_as_of(id).size(), 1u);
  auto m = std::make_shared<const lumbrel_core::manifest::Manifest>();
  event(ev::TopLevelRows({}, m));
  // Comparing shared pointers compares addresses, so the holder must hand back this very manifest
  // and not a copy.
  EXPECT_EQ(held->manifest_of(id), m);
  event(ev::RoundStarted{});
  EXPECT_TRUE(held->saved_as_of(id).empty());
}

}  // namespace
}  // namespace lumbrel_app::receiving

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
namespace wr = backoff::wait_reason;

struct Noting : ::testing::Test {
  std::shared_ptr<receiving::testing::PlainHolder> held = std::make_shared<receiving::testing::PlainHolder>();
  lumbrel_app::testing::AppFixture f{held};
  holder::CofferId id = lumbrel_app::testing::fresh_coffer_id();
  std::optional<platform::runtime::watch::Receiver<bool>> busy;
  std::optional<ReceivingState> noting;

  void SetUp() override {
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
  event(ev::LargeFileStarted(600, 100, "a"));
  event(ev::LargeFileProgress(200, "a"));
  EXPECT_EQ(status().done, 300u);
  event(ev::FileLanded(600, {}, "a"));
  EXPECT_EQ(status().done, 600u);
  event(ev::FileCopiedLocally(300, "b"));
  EXPECT_EQ(status().done, 900u);
  // Counted progress past the total shows the total.
  event(ev::LargeFileStarted(500, 0, "c"));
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

TEST_F(Noting, ProgressTellsTheWindowAtMostEvery250MsAndStatesAtOnce) {
  event(ev::RoundStarted{});
  const auto after_start = emitted();
  event(ev::LargeFileStarted(600, 0, "a"));
  event(ev::LargeFileProgress(10, "a"));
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
  EXPECT_EQ(held->manifest_of(id), m);
  event(ev::RoundStarted{});
  EXPECT_TRUE(held->saved_as_of(id).empty());
}

}  // namespace
}  // namespace lumbrel_app::receiving

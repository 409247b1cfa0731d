/*
 * Checks the status lines as plain functions, then runs the refresh and the loop against fakes
 * whose recorded tray gives back labels and picture names. The fixture puts the icon up first,
 * because a refresh installs a menu only where an icon exists. The loop test uses a 10 ms period
 * and waits for counted drive reads and events rather than for a length of time.
 */
#include "app/tray/refresh.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "app/problems/problems.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::tray {
namespace {

using testing::FakeRunning;

TEST(TrayLines, OwnedCoffersSayWhoIsGettingThem) {
  struct Case {
    std::optional<state::SharingEntry> entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "\u23F8 Stopped by you"},
      {state::Starting{}, "Getting it ready\u2026"},
      {state::Running{std::make_shared<FakeRunning>()}, "Nobody is getting it right now"},
      {state::Running{std::make_shared<FakeRunning>(false, 1)}, "\u2191 Someone is getting it"},
      {state::Running{std::make_shared<FakeRunning>(false, 3)}, "\u2191 3 people are getting it"},
      {state::FailedToStart{"no"}, "\u2715 Stopped: needs you"},
      {state::Busy{"Renaming\u2026"}, "Renaming\u2026"},
  };
  // An empty optional becomes the null pointer that stands for a coffer with no sharing entry.
  for (const auto& c : cases) EXPECT_EQ(owned_status(c.entry ? &*c.entry : nullptr), c.line);
}

TEST(TrayLines, ReceivedCoffersSayHowFarTheyAre) {
  struct Case {
    state::ReceivedProgress progress;
    std::string line;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // The numbers cover the edges of the percentage: 1 of 3 rounds down to 33, 5 of 4 is not capped
  // at 100, a total of 0 shows no figure, and the largest value takes the pinned product, where
  // max / max is 1. A state the function does not know falls through to the last line.
  const std::vector<Case> cases = {
      {{"paused"}, "\u23F8 Paused"},
      {{"waiting"}, "! Waiting"},
      {{"stopped"}, "\u2715 Stopped: needs you"},
      {{"up_to_date"}, "\u2713 All here"},
      {{"getting_more"}, "\u2713 All here so far"},
      {{"downloading", 1, 3}, "\u2193 Downloading 33%"},
      {{"downloading", 5, 4}, "\u2193 Downloading 125%"},
      {{"downloading", 7, 0}, "\u2193 Downloading\u2026"},
      {{"downloading", huge, huge}, "\u2193 Downloading 1%"},
      {{"waiting_sender"}, "Getting ready\u2026"},
      {{""}, "Getting ready\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(received_status(c.progress), c.line) << c.progress.state;
}

struct Refresh : ::testing::Test {
  Refresh() { EXPECT_TRUE(put_up_tray(*f.app)); }
  // Separators are entries too and show up here with empty labels, so they count in the sizes and
  // indexes the tests use.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const auto menu = f.shell->recorded_tray().menu("main");
    for (const auto& e : menu.value_or(platform::shell::TrayMenu{})) out.push_back(e.label);
    return out;
  }
  std::string picture() { return *f.shell->recorded_tray().picture("main"); }
  void add_joined(const CofferId& id, std::optional<std::string> name, lumbrel_core::store::CofferKind kind) {
    lumbrel_core::store::JoinedCoffer c;
    c.coffer_id = id;
    c.output_dir = f.dir / "received" / id.to_hex();
    c.kind = kind;
    c.name = std::move(name);
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(f.state->store->insert_joined_coffer(c));
  }
  testing::AppFixture f;
};

TEST_F(Refresh, ShowsEveryCofferAndTheReadersInThePicture) {
  auto photos = f.add_owned("Photos");
  auto read = f.add_owned("Read");
  f.set_sharing(read.coffer_id, state::Running{std::make_shared<FakeRunning>(false, 2)});
  const auto received = testing::fresh_coffer_id();
  const auto unnamed = testing::fresh_coffer_id();
  add_joined(received, "Holiday", lumbrel_core::store::CofferKind::App);
  add_joined(unnamed, "", lumbrel_core::store::CofferKind::App);
  // Has the kind the refresh filters out, so it must add no row.
  add_joined(testing::fresh_coffer_id(), "From the command line", lumbrel_core::store::CofferKind::Cli);
  f.receivers->set_progress(received, "downloading", 1, 3);
  const auto waiting = testing::fresh_coffer_id();
  ASSERT_TRUE(f.state->store->add_waiting_link(waiting, 5));

  f.run(refresh_tray(*f.app));
  auto shown = labels();
  const auto name_of = [](const CofferId& id) {
    return lumbrel_core::download::paths::coffer_display_name(std::nullopt, id);
  };
  std::vector<std::string> owned_lines;
  // The expected lines follow the order the store returns, so the test does not depend on which of
  // the two coffers comes first.
  const auto owned = state::filter_owned_coffers(*f.state->store);
  ASSERT_TRUE(owned);
  for (const auto& c : *owned) {
    owned_lines.push_back(c.name + (c.name == "Read" ? " \u2014 \u2191 2 people are getting it"
                                                     : " \u2014 \u23F8 Stopped by you"));
  }
  // Nine entries are fixed once there are rows: six actions, the check entry and two separators
  // make... the ninth is the separator above the rows. The five rows are two owned, two received
  // and one waiting.
  ASSERT_EQ(shown.size(), 9u + 5u);
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 2, shown.begin() + 4), owned_lines);
  // Indexes 0 and 1 are the open entry and a separator, 2 and 3 the owned rows, 4 and 5 the
  // received ones. A set is compared because the order of the received pair is not fixed here.
  std::set<std::string> received_lines(shown.begin() + 4, shown.begin() + 6);
  EXPECT_EQ(received_lines, (std::set<std::string>{"Holiday \u2014 \u2193 Downloading 33%",
                                                   name_of(unnamed) + " \u2014 Getting ready\u2026"}));
  EXPECT_EQ(shown[6], name_of(waiting) + " \u2014 \u2026 Waiting for the sender");
  EXPECT_EQ(picture(), "lumbrel-tray-dark-active");
  (void)photos;

  // Nobody reading: idle, even with a download running.
  f.set_sharing(read.coffer_id, state::Running{std::make_shared<FakeRunning>()});
  f.run(show_tray_activity(*f.app));
  EXPECT_EQ(picture(), "lumbrel-tray-dark-idle");
}

}  // namespace
}  // namespace lumbrel_app::tray

namespace lumbrel_app::tray {
namespace {

TEST_F(Refresh, TheLoopFinishesWhatWaitedOnEveryPassAndTellsOfLetters) {
  auto row = f.add_owned("Photos");
  f.desktop->set_drive_letters(row.root_path, {'O'});
  // A forget that stays unfinished is told from the first passes on, with
  // no drive letter coming or going.
  f.receivers->forget_failures = {"Old"};
  auto loop = f.app->runtime().spawn(refresh_loop(*f.app, std::chrono::milliseconds(10)));
  // The loop never returns, so dropping the handle at the end of the test is what stops it, before
  // the fixture it uses is destroyed.
  loop.set_abort_on_drop();

  // One owned coffer means one drive read a pass. The first pass only records the letter, so by
  // the third read a full comparison has been made and the count of zero below means something.
  ASSERT_TRUE(f.desktop->wait_for_drive_reads(3));
  EXPECT_EQ(f.shell->count("mount-changed"), 0u);
  EXPECT_TRUE(f.shell->wait_for("problems-changed", 1));
  EXPECT_TRUE(problems::problem_for(f.app->state<problems::Problems>(), std::nullopt));

  f.desktop->set_drive_letters(row.root_path, {});
  ASSERT_TRUE(f.shell->wait_for("mount-changed", 1));
  // The letter coming back is a flip as well, so both directions are counted.
  f.desktop->set_drive_letters(row.root_path, {'O'});
  ASSERT_TRUE(f.shell->wait_for("mount-changed", 2));
  // Nine fixed entries and one row. The second event is sent only after the refresh for the first
  // has finished, so the menu already holds the row.
  EXPECT_EQ(labels().size(), 10u);
}

}  // namespace
}  // namespace lumbrel_app::tray

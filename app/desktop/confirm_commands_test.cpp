/*
 * Drives the desktop commands through a real command table, with fakes for the shell, the desktop,
 * the receivers and the serving. Each test sets up store rows and sharing entries, calls a command
 * by name as the page would, and then checks the answer together with what changed in the store,
 * the sharing map, the tray and the events.
 */
#include <gtest/gtest.h>

#include "app/desktop/desktop_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/desktop/drives.hpp"
#include "platform/desktop/opener.hpp"

namespace lumbrel_app::desktop {
namespace {

using lumbrel_core::base::CofferId;
using platform::shell::Json;
using testing::FakeRunning;

struct ConfirmCommands : ::testing::Test {
  ConfirmCommands() { add_desktop_commands(table); }
  // Gives whether the command resolved, with its value, or the words of its rejection.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table, *f.app, name, std::move(args));
  }
  void add_joined(const CofferId& id, std::optional<std::string> name) {
    lumbrel_core::store::JoinedCoffer c;
    c.coffer_id = id;
    c.output_dir = f.dir / "received" / id.to_hex();
    c.kind = lumbrel_core::store::CofferKind::App;
    c.name = std::move(name);
    ASSERT_TRUE(f.state->store->insert_joined_coffer(c));
  }
  // Reads the wish back from the store, not from memory. The row is dereferenced unchecked, so the
  // id must belong to an owned coffer.
  bool wanted(const CofferId& id) { return (*f.state->store->get_owned_coffer(id))->sharing_wanted; }

  testing::AppFixture f;
  commands::CommandTable table;
};

TEST_F(ConfirmCommands, TheQuitConfirmationSeesEverythingQuittingWouldInterrupt) {
  auto two = f.add_owned("Two readers");
  auto idle = f.add_owned("Nobody");
  auto one = f.add_owned("One reader");
  auto starting = f.add_owned("Starting");
  f.add_owned("Not shared", false);
  // The second argument is the number of readers, so the total expected below is 2 + 0 + 1 = 3.
  f.set_sharing(two.coffer_id, state::Running{std::make_shared<FakeRunning>(false, 2)});
  f.set_sharing(idle.coffer_id, state::Running{std::make_shared<FakeRunning>()});
  f.set_sharing(one.coffer_id, state::Running{std::make_shared<FakeRunning>(false, 1)});
  // A start still under way counts as shared but brings no readers.
  f.set_sharing(starting.coffer_id, state::Starting{});

  const auto named = testing::fresh_coffer_id();
  const auto unnamed = testing::fresh_coffer_id();
  const auto paused = testing::fresh_coffer_id();
  add_joined(named, "Holiday");
  add_joined(paused, "Paused one");
  add_joined(unnamed, std::nullopt);
  f.receivers->set_receiving_now({unnamed, named});
  // The paused coffer is in the store but must be missing from the receiving names.
  f.receivers->mark_paused(paused);

  // The names follow the store's order of owned and received coffers.
  Json shared = Json::array();
  Json downloading = Json::array();
  // The expected names are built by walking the store, because its order need not be the order of
  // adding above.
  const auto owned = state::filter_owned_coffers(*f.state->store);
  ASSERT_TRUE(owned);
  for (const auto& c : *owned) {
    if (c.name != "Not shared") shared.push_back(c.name);
    if (c.name == "Two readers" || c.name == "One reader") downloading.push_back(c.name);
  }
  Json receiving = Json::array();
  const auto joined = f.state->store->list_joined_coffers();
  ASSERT_TRUE(joined);
  for (const auto& c : *joined) {
    if (c.coffer_id == named) receiving.push_back("Holiday");
    // A received coffer without a name is shown by the first eight hex digits of its id.
    if (c.coffer_id == unnamed) receiving.push_back("Coffer " + unnamed.to_hex().substr(0, 8));
  }
  auto [ok, view] = call("confirm_view");
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view.dump(), Json({{"sharing", true},
                               {"readers", 3},
                               {"name", nullptr},
                               {"shared", shared},
                               {"downloading", downloading},
                               {"receiving", receiving},
                               {"following", false}})
                             .dump());

  // A link waiting for its sender is followed but not receiving.
  f.run(f.receivers->start_waiting_link(*f.app, testing::fresh_coffer_id(), {}, 0, std::nullopt, {}));
  EXPECT_EQ(call("confirm_view").second["following"], true);
}

TEST_F(ConfirmCommands, TheStopConfirmationSeesOneCoffer) {
  auto shared = f.add_owned("Shared");
  f.set_sharing(shared.coffer_id, state::Running{std::make_shared<FakeRunning>(false, 2)});
  // A receiver is running, yet the answers below keep receiving empty and following false: a
  // question about one coffer does not look at the receivers.
  f.receivers->register_running(testing::fresh_coffer_id());
  EXPECT_EQ(call("confirm_view", {{"cofferId", shared.coffer_id.to_hex()}}).second.dump(),
            R"({"sharing":true,"readers":2,"name":"Shared","shared":[],"downloading":[],"receiving":[],"following":false})");
  // A well-formed id that is not owned gives an empty view; the malformed one after it is
  // rejected.
  EXPECT_EQ(call("confirm_view", {{"cofferId", testing::fresh_coffer_id().to_hex()}}).second.dump(),
            R"({"sharing":false,"readers":0,"name":null,"shared":[],"downloading":[],"receiving":[],"following":false})");
  EXPECT_EQ(call("confirm_view", {{"cofferId", "zz"}}), (std::pair<bool, Json>{false, "not a coffer id"}));
}

TEST_F(ConfirmCommands, StopSharingStoresTheWishAndStopsWhatRuns) {
  auto running = f.add_owned("Running");
  auto busy = f.add_owned("Busy");
  auto none = f.add_owned("No entry");
  auto serving = std::make_shared<FakeRunning>();
  f.set_sharing(running.coffer_id, state::Running{serving});
  // Busy stands for other work holding the entry, which stopping must leave in place.
  f.set_sharing(busy.coffer_id, state::Busy{"Removing\u2026"});

  // The three rows cover an entry that runs, one that is busy and no entry at all; each call
  // succeeds and stores the wish.
  for (const auto& row : {running, busy, none}) {
    EXPECT_EQ(call("stop_sharing", {{"cofferId", row.coffer_id.to_hex()}}), (std::pair<bool, Json>{true, nullptr}));
    EXPECT_FALSE(wanted(row.coffer_id)) << row.name;
  }
  EXPECT_EQ(serving->stops(), 1);
  EXPECT_FALSE(f.sharing_of(running.coffer_id));
  ASSERT_TRUE(f.sharing_of(busy.coffer_id));
  EXPECT_TRUE(std::holds_alternative<state::Busy>(*f.sharing_of(busy.coffer_id)));
  EXPECT_FALSE(f.sharing_of(none.coffer_id));
  // One refresh for each call, although a single call had something to stop.
  EXPECT_EQ(f.desktop->tray_refreshes(), 3);
  EXPECT_TRUE(f.shell->wait_for("sharing-changed", 3));

  // Not an owned coffer: its words, and nothing changes.
  const auto stranger = testing::fresh_coffer_id();
  // This entry runs but has no owned row, so storing the wish fails first; the entry stays and the
  // refresh count is still 3.
  f.set_sharing(stranger, state::Running{std::make_shared<FakeRunning>()});
  auto [ok, words] = call("stop_sharing", {{"cofferId", stranger.to_hex()}});
  EXPECT_FALSE(ok);
  EXPECT_NE(words, nullptr);
  EXPECT_TRUE(f.sharing_of(stranger));
  EXPECT_EQ(f.desktop->tray_refreshes(), 3);
  EXPECT_EQ(call("stop_sharing", Json::object()).first, false);
}

TEST_F(ConfirmCommands, StartSharingAgainAnswersBeforeTheServingStarts) {
  auto row = f.add_owned("Stopped", false);
  // The scripted start waits until release() is called, so an answer that arrives before then
  // shows that the command did not wait for the serving.
  f.serving->script({testing::FakeServing::Outcome::wait});
  EXPECT_EQ(call("start_sharing_again", {{"cofferId", row.coffer_id.to_hex()}}),
            (std::pair<bool, Json>{true, nullptr}));
  EXPECT_TRUE(wanted(row.coffer_id));
  ASSERT_TRUE(f.serving->wait_for_serves(1));
  f.serving->release();
  // The start goes on after the command's answer, so the events are awaited before the entry is
  // read; reading it at once could find it not yet Running.
  EXPECT_TRUE(f.shell->wait_for("sharing-changed", 2));
  EXPECT_TRUE(std::holds_alternative<state::Running>(*f.sharing_of(row.coffer_id)));
  // The length is that of a real id, but g is not a hex digit.
  EXPECT_EQ(call("start_sharing_again", {{"cofferId", std::string(64, 'g')}}).second, "not a coffer id");
}

TEST_F(ConfirmCommands, OpenInFileManagerOpensTheDriveThatShowsTheFolder) {
  auto row = f.add_owned("Photos");
  // One hex digit short.
  EXPECT_EQ(call("open_in_file_manager", {{"cofferId", row.coffer_id.to_hex().substr(1)}}).second, "not a coffer id");
  EXPECT_EQ(call("open_in_file_manager", {{"cofferId", testing::fresh_coffer_id().to_hex()}}).second,
            std::string(state::not_on_device));
  EXPECT_TRUE(f.shell->opened().empty());

  EXPECT_EQ(call("open_in_file_manager", {{"cofferId", row.coffer_id.to_hex()}}), (std::pair<bool, Json>{true, nullptr}));
  ASSERT_EQ(f.shell->opened().size(), 1u);
  // No drive letter is set yet, so the coffer's own folder opens.
  EXPECT_EQ(f.shell->opened()[0], platform::desktop::file_uri(row.root_path));

  // Shown as drives G and H: the first one opens, at its root.
  const auto drives = platform::desktop::drives_folder(f.data_dir);
  std::filesystem::create_directories(drives);
  // The link has to exist because the opener checks the path before opening it. H gets none, since
  // the first letter alone is used.
  std::filesystem::create_directory_symlink(row.root_path, platform::desktop::drive_root(drives, 'G'));
  f.desktop->set_drive_letters(row.root_path, {'G', 'H'});
  ASSERT_TRUE(call("open_in_file_manager", {{"cofferId", row.coffer_id.to_hex()}}).first);
  ASSERT_EQ(f.shell->opened().size(), 2u);
  // The address names the drive's root itself, not the folder the link leads to.
  EXPECT_EQ(f.shell->opened()[1], platform::desktop::file_uri(platform::desktop::drive_root(drives, 'G')));
}

TEST_F(ConfirmCommands, MoveKeysHasNothingToMoveHere) {
  // With later false the move is attempted, and on this system it ends in a rejection.
  EXPECT_EQ(call("move_keys", {{"later", false}}), (std::pair<bool, Json>{false, std::string(words::passwords_sentence)}));
  {
    // The setup lock is taken before the key store is opened, so holding it here changes the words
    // of the rejection. The block releases it again.
    auto held = lumbrel_core::locks::take_setup_lock(f.data_dir);
    ASSERT_TRUE(held);
    EXPECT_EQ(call("move_keys", {{"later", false}}),
              (std::pair<bool, Json>{false, "another Lumbrel program is setting up; try again in a moment"}));
  }
  // With later true the move is skipped and the held flag cleared, which lets the waiting start go
  // ahead.
  f.state->keys_move_held = true;
  EXPECT_EQ(call("move_keys", {{"later", true}}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_FALSE(f.state->keys_move_held.load());
  // A missing argument is rejected, not read as false.
  EXPECT_FALSE(call("move_keys", Json::object()).first);
}

}  // namespace
}  // namespace lumbrel_app::desktop

/*
 * Calls the application-wide commands through the table and opens dialogs directly, then reads the
 * result from the fake shell's windows, the shared state, the store and the captured log. The
 * first tests follow the Local Network step, with a working database and with one that refuses the
 * change. The later ones follow the windows: one about window, one confirmation at a time, and
 * which of them come forward while the application is quitting.
 */
#include "app/desktop/desktop_commands.hpp"

#include <gtest/gtest.h>

#include "app/dialog/windows.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_app::desktop {
namespace {

using platform::shell::Json;

struct DesktopCommands : ::testing::Test {
  DesktopCommands() { add_desktop_commands(table); }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table, *f.app, name, std::move(args));
  }
  std::vector<std::string> labels() const { return f.shell->window_labels(); }
  testing::AppFixture f;
  commands::CommandTable table;
};

TEST_F(DesktopCommands, AppStateIsTheSameEveryTime) {
  // Asked twice, to show that asking changes nothing.
  for (int i = 0; i < 2; ++i) {
    auto [ok, view] = call("app_state");
    ASSERT_TRUE(ok);
    EXPECT_EQ(view.dump(), R"({"platform":"linux","explain_local_network":false,"move_keys":null})");
  }
}

TEST_F(DesktopCommands, LocalNetworkStepIsDoneAndRemembered) {
  lumbrel_core::store::Device device;
  device.created_at_ms = 1;
  // The step is remembered on the device row, so that row has to exist before the command can
  // store it.
  ASSERT_TRUE(f.state->store->insert_device(device));
  // Puts the state back to a step not yet done; the fixture starts with it done, as the test above
  // shows.
  f.state->local_network.send_replace(false);
  EXPECT_EQ(call("app_state").second["explain_local_network"], true);
  EXPECT_EQ(call("local_network_explained"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_TRUE(*f.state->local_network.borrow());
  EXPECT_TRUE(f.state->network_step_seen.load());
  EXPECT_TRUE(*f.state->store->get_local_network_explained());
  EXPECT_EQ(call("app_state").second["explain_local_network"], false);
}

TEST_F(DesktopCommands, ALocalNetworkStepTheDatabaseRefusesIsStillDoneAndOnlyWarned) {
  lumbrel_core::store::Device device;
  device.created_at_ms = 1;
  ASSERT_TRUE(f.state->store->insert_device(device));
  f.state->local_network.send_replace(false);
  {
    // Another connection makes every change to the device row fail.
    auto other = platform::sqlite::Connection::open(f.data_dir / lumbrel_core::store::sqlite::database_file_name);
    ASSERT_TRUE(other);
    // The trigger aborts each update of the device row while reads still work, so the store's
    // write fails with this text.
    ASSERT_TRUE(other->execute_batch(
        "CREATE TRIGGER refuse_device BEFORE UPDATE ON device BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
  }
  platform::log::testing::CaptureLog log("warn");
  // The command still succeeds, since the failure goes to the log and not to the page.
  EXPECT_EQ(call("local_network_explained"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_TRUE(*f.state->local_network.borrow());
  EXPECT_TRUE(f.state->network_step_seen.load());
  EXPECT_EQ(log.count("the Local Network step could not be remembered"), 1u);
  EXPECT_TRUE(log.contains("refused here"));
  // Memory says done while the database does not: the step holds for this run but was not
  // remembered.
  EXPECT_FALSE(*f.state->store->get_local_network_explained());
}

TEST_F(DesktopCommands, OpenAboutKeepsOneWindowAndBringsItBack) {
  EXPECT_EQ(call("open_about"), (std::pair<bool, Json>{true, nullptr}));
  auto config = f.shell->window_config("about");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->url, "index.html#about");
  EXPECT_EQ(config->title, "About Lumbrel");
  EXPECT_EQ(std::pair(config->width, config->height), std::pair(500, 720));
  EXPECT_FALSE(config->resizable);
  EXPECT_FALSE(config->center);
  EXPECT_FALSE(config->always_on_top);

  // The window is hidden and minimized before the second call, which then has to undo both and
  // give it the focus.
  auto about = f.app->get_window("about");
  ASSERT_TRUE(about);
  (void)about->hide();
  (void)about->minimize();
  EXPECT_EQ(call("open_about"), (std::pair<bool, Json>{true, nullptr}));
  // The second call found the existing window by its label and made no other.
  EXPECT_EQ(std::ranges::count(labels(), "about"), 1);
  auto info = about->info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->visible);
  EXPECT_FALSE(info->minimized);
  EXPECT_TRUE(info->focused);
}

// Expects exactly one open confirmation and gives its label. With none it records the failure and
// returns an empty string, so the caller goes on.
std::string only_confirmation(const std::vector<std::string>& labels) {
  std::vector<std::string> found;
  for (const auto& l : labels) {
    if (dialog::is_confirmation(l)) found.push_back(l);
  }
  EXPECT_EQ(found.size(), 1u) << ::testing::PrintToString(labels);
  return found.empty() ? "" : found.front();
}

TEST_F(DesktopCommands, ANewConfirmationReplacesTheOpenOne) {
  const auto id = testing::fresh_coffer_id();
  ASSERT_TRUE(dialog::open_dialog_window(*f.app, dialog::StopDialog{id}));
  const auto first = only_confirmation(labels());
  ASSERT_TRUE(first.starts_with("confirm-"));
  // Skips the eight characters of "confirm-". The number is read, not assumed, because later
  // labels are checked relative to it.
  const auto n = std::stoull(first.substr(8));
  auto stop = f.shell->window_config(first);
  EXPECT_EQ(stop->url, "index.html#stop/" + id.to_hex());
  EXPECT_EQ(std::pair(stop->width, stop->height), std::pair(420, 230));

  struct Case {
    dialog::DialogKind kind;
    bool receiving;
    std::string url;
    int width, height;
  };
  const std::vector<Case> cases = {
      {dialog::QuitDialog{}, false, "index.html#quit", 420, 300},
      {dialog::QuitDialog{}, true, "index.html#quit", 420, 370},
      {dialog::StillOpenDialog{}, false, "index.html#still-open", 520, 600},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Set before the dialog opens, because the height is chosen at opening.
    f.receivers->set_receiving_now(c.receiving ? std::vector{id} : std::vector<state::CofferId>{});
    ASSERT_TRUE(dialog::open_dialog_window(*f.app, c.kind));
    const auto label = only_confirmation(labels());
    // Each opening takes the next number: the first case expects n + 1, the third n + 3. The
    // previous window must be gone as well, or only_confirmation would find two.
    EXPECT_EQ(label, "confirm-" + std::to_string(n + 1 + i));
    auto config = f.shell->window_config(label);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->url, c.url);
    EXPECT_EQ(std::pair(config->width, config->height), std::pair(c.width, c.height)) << c.url;
    EXPECT_EQ(config->title, "Lumbrel");
    EXPECT_TRUE(config->always_on_top && config->center && !config->resizable);
    EXPECT_FALSE(config->parent);
    EXPECT_TRUE(f.app->get_window(label)->info()->focused);
  }
}

TEST(Confirmations, AreToldByTheirLabel) {
  struct Case {
    std::string_view label;
    bool confirmation;
  };
  // The rule is the bare prefix "confirm", with no hyphen needed: "confirmx" counts, while
  // "confir" is one letter short.
  for (const auto& c : std::vector<Case>{
           {"confirm-0", true}, {"confirm", true}, {"confirmx", true}, {"confir", false}, {"main", false}, {"", false}}) {
    EXPECT_EQ(dialog::is_confirmation(c.label), c.confirmation) << c.label;
  }
}

TEST_F(DesktopCommands, ShowMainWindowWhileQuittingRaisesOnlyConfirmations) {
  auto main = f.app->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(dialog::open_dialog_window(*f.app, dialog::QuitDialog{}));
  auto confirm = f.app->get_window(only_confirmation(labels()));
  (void)confirm->minimize();
  (void)main->hide();
  // The flag is shared by the whole program, so it is set back right after the call, before the
  // checks; left on, it would change the calls and tests that follow.
  state::quitting.store(true);
  dialog::show_main_window(*f.app);
  state::quitting.store(false);
  EXPECT_FALSE(confirm->info()->minimized);
  // While quitting, the main window stays hidden although it was the one asked for; the
  // confirmation is restored instead.
  EXPECT_FALSE(main->info()->visible);

  dialog::show_main_window(*f.app);
  EXPECT_TRUE(main->info()->visible);
  (void)main->destroy();
  dialog::show_main_window(*f.app);  // no main window: nothing to do
}

}  // namespace
}  // namespace lumbrel_app::desktop

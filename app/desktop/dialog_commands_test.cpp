/*
 * Runs the dialog commands by name through the full desktop command table, against a fake shell,
 * fake serving and fake receivers. Each test then looks at what was left behind: open windows and
 * their URLs, the stored settings, or the exit code and the quitting flags. Those flags are
 * process-wide, so the fixture lowers them after each test.
 */
#include "app/desktop/dialog_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/desktop/desktop_commands.hpp"
#include "app/dialog/windows.hpp"
#include "app/sharing/sharing.hpp"
#include "app/state/app_state.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::desktop {
namespace {

using platform::shell::Json;

struct DialogCommands : ::testing::Test {
  DialogCommands() { add_desktop_commands(table); }
  // Without this reset, a later test in the same process would begin as if the program were
  // already quitting.
  ~DialogCommands() override {
    state::quitting = false;
    state::exit_allowed = false;
  }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table, *f.app, name, std::move(args));
  }
  std::vector<std::string> confirmations() const {
    std::vector<std::string> found;
    for (const auto& l : f.shell->window_labels()) {
      if (dialog::is_confirmation(l)) found.push_back(l);
    }
    return found;
  }
  testing::AppFixture f;
  commands::CommandTable table;
};

TEST_F(DialogCommands, OpenDialogOpensQuitOrStopAndRefusesBadIds) {
  // With quit true the id is not looked at, so even this unreadable one does no harm.
  EXPECT_EQ(call("open_dialog", {{"quit", true}, {"cofferId", "not read"}}), (std::pair<bool, Json>{true, nullptr}));
  ASSERT_EQ(confirmations().size(), 1u);
  EXPECT_EQ(f.shell->window_config(confirmations()[0])->url, "index.html#quit");

  // A missing id and a null id get the same answer.
  for (const auto& args : {Json{{"quit", false}}, Json{{"quit", false}, {"cofferId", nullptr}}}) {
    EXPECT_EQ(call("open_dialog", args), (std::pair<bool, Json>{false, "which coffer?"})) << args.dump();
  }
  EXPECT_FALSE(call("open_dialog", Json::object()).first);
  const auto id = testing::fresh_coffer_id();
  // One digit short, one digit too many, and a number in place of a string.
  for (const auto& bad : {Json(id.to_hex().substr(1)), Json(id.to_hex() + "0"), Json(7)}) {
    EXPECT_FALSE(call("open_dialog", {{"quit", false}, {"cofferId", bad}}).first) << bad.dump();
  }
  EXPECT_EQ(call("open_dialog", {{"quit", false}, {"cofferId", std::string(63, 'a')}}).second, "not a coffer id");
  // None of the refusals opened a window: the quit confirmation from the start is still the only
  // one.
  EXPECT_EQ(confirmations().size(), 1u);

  // Opening the stop confirmation while the quit one is up leaves a single window, now with the
  // stop URL and the full id.
  EXPECT_EQ(call("open_dialog", {{"quit", false}, {"cofferId", id.to_hex()}}), (std::pair<bool, Json>{true, nullptr}));
  ASSERT_EQ(confirmations().size(), 1u);
  EXPECT_EQ(f.shell->window_config(confirmations()[0])->url, "index.html#stop/" + id.to_hex());
}

TEST_F(DialogCommands, QuitEndsWithinItsLimitsAndKeepsTheConfirmationShown) {
  // One share stops when asked and the other ignores it, as do the receivers below, so quit can
  // only get through by its limits.
  f.serving->script({testing::FakeServing::Outcome::succeed, testing::FakeServing::Outcome::succeed_ignoring_stop});
  f.run(sharing::start_sharing_coffer(*f.app, testing::fresh_coffer_id()));
  f.run(sharing::start_sharing_coffer(*f.app, testing::fresh_coffer_id()));
  f.receivers->ignore_stops();
  f.receivers->register_running(testing::fresh_coffer_id());
  ASSERT_TRUE(dialog::open_dialog_window(*f.app, dialog::QuitDialog{}));
  ASSERT_TRUE(f.app->get_window("main")->show());

  // The limit applies to each of the two stops, so waiting takes about 600 ms at worst; 20 seconds
  // leaves room for a slow machine.
  auto done = std::async(std::launch::async, [&] { f.run(quit(*f.app, std::chrono::milliseconds(300))); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  f.shell->drain();
  EXPECT_TRUE(state::quitting.load());
  EXPECT_TRUE(state::exit_allowed.load());
  EXPECT_EQ(f.shell->exit_code(), 0);
  EXPECT_FALSE(f.app->get_window("main")->info()->visible);
  ASSERT_EQ(confirmations().size(), 1u);
  EXPECT_TRUE(f.app->get_window(confirmations()[0])->info()->visible);
  // The share that ignores its stop was still asked, and asked once only.
  for (const auto& running : f.serving->started()) EXPECT_EQ(running->stops(), 1);
  EXPECT_TRUE(f.receivers->entries().empty());
}

TEST_F(DialogCommands, StillOpenOkKeepsTheLoginFlags) {
  auto& store = *f.state->store;
  // A missing row reads as the first run's values.
  EXPECT_EQ(call("still_open_ok"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(*store.get_settings(), (lumbrel_core::store::Settings{true, false, true, {}, false}));

  // The values differ from the first run's, so a command that wrote defaults back would be caught:
  // only the third one, still_open_told, may change.
  ASSERT_TRUE(store.put_settings({false, true, false, {}, false}));
  EXPECT_EQ(call("still_open_ok"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(*store.get_settings(), (lumbrel_core::store::Settings{false, true, true, {}, false}));
}

TEST_F(DialogCommands, StillOpenViewNamesThisPlatform) {
  auto [ok, view] = call("still_open_view");
  ASSERT_TRUE(ok);
  EXPECT_EQ(view["platform"], "linux");
  // Whether a tray exists depends on the session the test runs in, so only the type is checked.
  EXPECT_TRUE(view["tray"].is_boolean());
}

}  // namespace
}  // namespace lumbrel_app::desktop

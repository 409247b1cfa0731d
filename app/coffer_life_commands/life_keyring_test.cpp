// Removing a coffer and giving it a new link over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/coffer_life_commands/coffer_life_commands.hpp"
#include "app/keys/keys.hpp"
#include "app/startup/waiting.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/hold_lock.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/keys/device_setup.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/shell/testing/child.hpp"

namespace lumbrel_app::coffer_life_commands {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;
using platform::shell::testing::Child;
using platform::shell::testing::ChildOptions;
using testing::AppFixture;
using testing::FakeRunning;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

using lumbrel_app::testing::hold_lock;

// Runs the commands through their table against a real store and keyring, with fakes for the
// window, the desktop and the serving. Coffers can be made only once the device's keys exist, so
// these are set up before each test.
struct LifeKeyringTest : ::testing::Test, AppFixture {
  commands::CommandTable table;
  LifeKeyringTest() { add_coffer_life_commands(table); }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without a keyring
    // reports skips, not failures.
    if (!have_keyring()) GTEST_SKIP() << keyring_needed;
    ASSERT_TRUE(keys::ensure_device_set_up(*state->store, data_dir));
  }
  lumbrel_core::store::OwnedCoffer make(const std::string& name, bool own_folder = false) {
    auto secrets = keys::open_device_secrets(*state->store).value();
    auto made = lumbrel_core::coffer_life::create_owned_coffer(*state->store, *secrets, data_dir, name).value();
    if (own_folder) {
      // A coffer of its own folder, as older versions made them.
      fs::path folder = dir / ("own-" + name);
      fs::create_directories(folder);
      EXPECT_TRUE(state->store->set_root_path(made.coffer.coffer_id, folder));
      // The flag is set straight in the database through the sqlite3 program, which must be
      // installed. The name goes into the statement as it is, so test names must not contain
      // quotes.
      const std::string sql = "UPDATE owned_coffers SET has_own_folder = 1 WHERE name = '" + name + "'";
      EXPECT_EQ(std::system(("sqlite3 '" + (data_dir / "state.sqlite").string() + "' \"" + sql + "\"").c_str()), 0);
    }
    // Read again, because the root and the flag may have changed since the coffer was made.
    return state->store->get_owned_coffer(made.coffer.coffer_id).value().value();
  }
  // Gives true with the answer when the command resolves, false with the refusal's words when it
  // rejects.
  std::pair<bool, Json> call(const std::string& name, const lumbrel_core::CofferId& id) {
    return testing::call_command(table, *app, name, {{"cofferId", id.to_hex()}});
  }
  // `from` is the number of events seen before the command, so what the setup caused is left out.
  std::vector<std::string> events_after(std::size_t from) {
    std::vector<std::string> names;
    const auto all = shell->events();
    for (std::size_t i = from; i < all.size(); ++i) names.push_back(all[i].event);
    return names;
  }
  // A coffer marked for removal is not in this list, although the store still keeps its row until
  // the removal is finished.
  bool listed(const lumbrel_core::CofferId& id) {
    const auto all = state::filter_owned_coffers(*state->store).value();
    for (const auto& c : all) {
      if (c.coffer_id == id) return true;
    }
    return false;
  }
};

TEST_F(LifeKeyringTest, RemovingAServedCofferStopsItFirst) {
  const auto c = make("Trip");
  auto running = std::make_shared<FakeRunning>();
  set_sharing(c.coffer_id, state::Running{running});
  const auto before = shell->events().size();
  EXPECT_EQ(call("remove", c.coffer_id), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(running->stops(), 1);
  EXPECT_FALSE(listed(c.coffer_id));
  // An empty list here shows that the removal ran to its end and left nothing for the next start.
  EXPECT_TRUE(state->store->list_removing_owned_coffers().value().empty());
  auto secrets = keys::open_device_secrets(*state->store).value();
  EXPECT_FALSE(lumbrel_core::keys::load_node_key(*state->store, *secrets, c));
  // The last three come from the end of the command, in the order it emits them; the first comes
  // from a helper it calls earlier.
  EXPECT_EQ(events_after(before),
            (std::vector<std::string>{"sharing-changed", "sharing-changed", "coffers-changed", "mount-changed"}));
  EXPECT_EQ(call("remove", c.coffer_id), (std::pair<bool, Json>{false, "that coffer is not on this device any more"}));
}

TEST_F(LifeKeyringTest, AnotherProgramHoldingTheShareLockKeepsTheCoffer) {
  const auto c = make("Held");
  // The lock is held well past the 50 ms after which it is tried again, so the second try is
  // refused as well.
  auto holder = hold_lock(lumbrel_core::locks::share_lock_path(data_dir, c.coffer_id), 60);
  const auto before = shell->events().size();
  EXPECT_EQ(call("remove", c.coffer_id),
            (std::pair<bool, Json>{false, "the coffer \u201cHeld\u201d is already being shared on this device (by "
                                          "another `lumbrel share` or the app)"}));
  EXPECT_TRUE(listed(c.coffer_id));
  // The restarted sharing may tell the window of itself in between.
  auto events = events_after(before);
  // This drops the command's own "sharing-changed" too, so only the order of the other two is
  // checked.
  std::erase(events, "sharing-changed");
  EXPECT_EQ(events, (std::vector<std::string>{"coffers-changed", "mount-changed"}));
  // Its sharing was wanted: it is served again.
  EXPECT_TRUE(serving->wait_for_serves(1));
  holder->kill9();
}

TEST_F(LifeKeyringTest, AFailedDriveReleaseLeavesTheRemovalForTheNextStart) {
  const auto c = make("Drive", true);
  // Makes the drive hook fail, which happens after the coffer has been marked as being removed.
  desktop->fail_remove_drive("the drive letter stays");
  const auto before = shell->events().size();
  EXPECT_EQ(call("remove", c.coffer_id),
            (std::pair<bool, Json>{false,
                                   "the drive letter stays; the coffer stays as it is and is finished at the next start"}));
  // The command was refused, yet the coffer is off the list: the mark stays and the removal can
  // only go forward.
  EXPECT_FALSE(listed(c.coffer_id));
  EXPECT_EQ(state->store->list_removing_owned_coffers().value().size(), 1u);
  EXPECT_EQ(events_after(before).back(), "mount-changed");
  // The busy mark was cleared after the failure, but a coffer on its way out must not be served
  // again.
  EXPECT_EQ(serving->serves(), 0);
  desktop->fail_remove_drive(std::nullopt);
  // Plays the next start within the same process, now that the drive can be released.
  auto left = startup::finish_interrupted_changes(*state, *receivers);
  ASSERT_TRUE(left) << left.error().full_text();
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(state->store->list_removing_owned_coffers().value().empty());
  EXPECT_TRUE(fs::exists(c.root_path));  // an own folder is never deleted
}

TEST_F(LifeKeyringTest, ANewLinkRetiresTheOldIdAndServesTheNewOne) {
  // Needs a folder of its own, or the drive step would return early and no pane entry would be
  // taken out.
  const auto c = make("Linked", true);
  set_sharing(c.coffer_id, state::Running{std::make_shared<FakeRunning>()});
  auto [ok, fresh_hex] = call("new_link", c.coffer_id);
  ASSERT_TRUE(ok) << fresh_hex.dump();
  const auto fresh = lumbrel_core::CofferId::from_hex(fresh_hex.get<std::string>()).value();
  EXPECT_NE(fresh, c.coffer_id);
  EXPECT_FALSE(listed(c.coffer_id));
  EXPECT_TRUE(listed(fresh));
  EXPECT_EQ(state->store->get_owned_coffer(fresh).value()->name, "Linked");
  // The old id is refused like any unknown one, so a second click on a stale view cannot make
  // another link.
  EXPECT_EQ(call("new_link", c.coffer_id),
            (std::pair<bool, Json>{false, "that coffer is not on this device any more"}));
  // Serving starts when the mark on the new id is cleared and may come a little later, hence the
  // wait.
  EXPECT_TRUE(serving->wait_for_serves(1));
  const auto calls = desktop->calls();
  // The fake desktop notes the removal of a pane entry as "unpane" and the id, which here must be
  // the old one.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "unpane " + c.coffer_id.to_hex()), calls.end());
  EXPECT_EQ(shell->count("coffers-changed"), 1u);
}

// The child half of the next test: marks the coffer removed and is killed
// while its drive is being released.
TEST(RemovalChild, MarksAndWaitsToBeKilled) {
  const char* data = std::getenv("LUMBREL_REMOVAL_CHILD_DATA");
  const char* id_text = std::getenv("LUMBREL_REMOVAL_CHILD_ID");
  // In an ordinary run of the tests the variables are not set, and this test steps aside.
  if (data == nullptr || id_text == nullptr) GTEST_SKIP() << "only as the child of KilledAfterTheMark";
  auto store = lumbrel_core::store::sqlite::open_state_database(data).value();
  auto secrets = keys::open_device_secrets(*store).value();
  const auto id = lumbrel_core::CofferId::from_hex(id_text).value();
  // The hook is called with the mark already written and the removal not yet finished, which is
  // the moment the parent wants to hit.
  lumbrel_core::coffer_life::DriveHook hook = [](const lumbrel_core::store::OwnedCoffer&) {
    // The quotes make the line a JSON string, as the parent reads its lines as JSON, and endl
    // flushes it before the sleep begins.
    std::cout << "\"marked\"" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return std::expected<void, std::string>{};
  };
  (void)lumbrel_core::coffer_life::remove_owned_coffer(*store, *secrets, data, id, hook);
}

TEST_F(LifeKeyringTest, KilledAfterTheMarkTheNextStartFinishesTheRemoval) {
  const auto c = make("Killed", true);
  ChildOptions o;
  // Starts this same test program again with the child test alone; the path is the one Linux gives
  // for the running program.
  o.argv = {"/proc/self/exe", "--gtest_filter=RemovalChild.*"};
  o.env["LUMBREL_REMOVAL_CHILD_DATA"] = data_dir.string();
  o.env["LUMBREL_REMOVAL_CHILD_ID"] = c.coffer_id.to_hex();
  {
    Child child(o);
    ASSERT_TRUE(child.wait_for([](const Json& line) { return line == "marked"; }));
    // SIGKILL lets no destructor or cleanup run, so the database is left just as a crash would
    // leave it.
    child.kill9();
    // The child has to be gone before the parent looks at the database and takes up the removal.
    child.wait_exit();
  }
  EXPECT_FALSE(listed(c.coffer_id));
  // One coffer in this list means the mark was stored before the kill, which is what the next
  // start relies on.
  ASSERT_EQ(state->store->list_removing_owned_coffers().value().size(), 1u);
  auto left = startup::finish_interrupted_changes(*state, *receivers);
  ASSERT_TRUE(left) << left.error().full_text();
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(state->store->list_removing_owned_coffers().value().empty());
  auto secrets = keys::open_device_secrets(*state->store).value();
  // Finishing the removal must delete the node key as well, not just the row.
  EXPECT_FALSE(lumbrel_core::keys::load_node_key(*state->store, *secrets, c));
}

}  // namespace
}  // namespace lumbrel_app::coffer_life_commands

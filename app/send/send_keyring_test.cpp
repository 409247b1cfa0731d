// Sending over a real keyring; started by platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/keys/keys.hpp"
#include "app/send/send_commands.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/keys/device_setup.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::send {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;
using testing::AppFixture;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// home is built from dir, which the base class has set up by then, and the constructor body fills
// it with a folder two levels deep and a single file. These give a lone folder, a lone file and a
// pair to send.
struct SendTest : ::testing::Test, AppFixture {
  commands::CommandTable table;
  fs::path home = dir / "home";
  SendTest() {
    add_send_commands(table);
    fs::create_directories(home / "Trip" / "day1");
    std::ofstream(home / "Trip" / "day1" / "a.jpg") << "jpeg";
    std::ofstream(home / "notes.txt") << "notes";
    ::setenv("HOME", home.c_str(), 1);
  }
  void SetUp() override {
    // The skip belongs in SetUp, since skipping there also keeps the test body from running.
    if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  }
  std::pair<bool, Json> send(const std::string& name, std::vector<std::string> paths) {
    return testing::call_command(table, *app, "send", {{"name", name}, {"paths", paths}});
  }
  std::size_t coffers() { return state::filter_owned_coffers(*state->store).value().size(); }
};

TEST_F(SendTest, ARealFolderBecomesASharedCofferWithItsKeys) {
  // Typed with spaces around it; the row read below must hold the trimmed "Trip".
  auto [ok, hex] = send("  Trip  ", {(home / "Trip").string()});
  ASSERT_TRUE(ok) << hex.dump();
  auto id = lumbrel_core::CofferId::from_hex(hex.get<std::string>());
  ASSERT_TRUE(id);
  ASSERT_TRUE(state->store->get_device().value().has_value());
  const auto row = state->store->get_owned_coffer(*id).value().value();
  EXPECT_EQ(row.name, "Trip");
  auto secrets = keys::open_device_secrets(*state->store);
  ASSERT_TRUE(secrets);
  // Reading the key back with the device's secrets shows that it was stored in a form this device
  // can open again, not merely that a row exists.
  EXPECT_TRUE(lumbrel_core::keys::load_node_key(*state->store, **secrets, row));
  const auto entries = state->store->list_linked_entries(*id).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Trip");
  // A single folder becomes the top entry of its coffer.
  EXPECT_TRUE(entries[0].at_top);
  EXPECT_EQ(shell->count("coffers-changed"), 1u);
  // Its sharing starts by itself: "starting", then "on".
  ASSERT_TRUE(serving->wait_for_serves(1));
  ASSERT_TRUE(shell->wait_for("sharing-changed", 2));
  EXPECT_EQ(desktop->tray_refreshes() >= 1, true);

  // A file, or two things, make a coffer without a top entry.
  auto [two_ok, two] = send("Two", {(home / "notes.txt").string(), (home / "Trip" / "day1").string()});
  ASSERT_TRUE(two_ok) << two.dump();
  const auto two_entries =
      state->store->list_linked_entries(*lumbrel_core::CofferId::from_hex(two.get<std::string>())).value();
  ASSERT_EQ(two_entries.size(), 2u);
  for (const auto& e : two_entries) EXPECT_FALSE(e.at_top);

  // Names as the page typed them.
  EXPECT_EQ(send("trip", {(home / "notes.txt").string()}),
            (std::pair<bool, Json>{false, "You already send something with this name. Choose another."}));
  // One character past the limit of 60.
  EXPECT_EQ(send(std::string(61, 'n'), {(home / "notes.txt").string()}),
            (std::pair<bool, Json>{false, "The name can have at most 60 characters."}));
  EXPECT_EQ(send(" ", {(home / "notes.txt").string()}), (std::pair<bool, Json>{false, "Give it a name first."}));
  // A refused path fails the send whatever the page did with its verdict.
  EXPECT_EQ(send("Home", {home.string()}),
            (std::pair<bool, Json>{false, "Your whole home folder cannot be sent. Choose folders inside it."}));
  // Two sends succeeded and the four after them were refused, so both the coffers and the events
  // stay at 2.
  EXPECT_EQ(coffers(), 2u);
  EXPECT_EQ(shell->count("coffers-changed"), 2u);
}

TEST_F(SendTest, AHalfMadeCofferLeavesNothingAndASecondSendMeetsTheLock) {
  // Gives the counts below a base of 1, so a leftover of the second send would show as 2.
  ASSERT_TRUE(send("First", {(home / "notes.txt").string()}).first);
  // A name that cannot be recorded: the coffer is made, its entry is not.
  const fs::path odd = home / std::string("bad\xff");
  std::ofstream(odd) << "x";
  auto [ok, why] = send("Second", {odd.string()});
  EXPECT_FALSE(ok);
  EXPECT_EQ(coffers(), 1u);
  // The coffers being removed are listed as well, so that one stuck halfway through its removal
  // would not go unnoticed.
  EXPECT_TRUE(state->store->list_removing_owned_coffers().value().empty());
  EXPECT_EQ(shell->count("coffers-changed"), 1u);

  // Another send holds "setup.lock" meanwhile: this one fails at once.
  auto held = lumbrel_core::locks::take_setup_lock(data_dir);
  ASSERT_TRUE(held);
  // Name and path are both acceptable here, which leaves the held lock as the reason for the
  // refusal. held must stay alive across this call.
  EXPECT_EQ(send("Third", {(home / "Trip").string()}),
            (std::pair<bool, Json>{false, "another Lumbrel program is setting up; try again in a moment"}));
  EXPECT_EQ(coffers(), 1u);
}

}  // namespace
}  // namespace lumbrel_app::send

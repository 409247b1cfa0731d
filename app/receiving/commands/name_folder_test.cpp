/*
 * Calls the receiving commands by name through a filled command table, then checks the answer and
 * what is left in the store or the fake shell. An answer is a pair: true with the resolved JSON,
 * or false with the rejection text. Calls within a test build on each other through the same store
 * and shell, so their order matters. The rules for picked paths are also tested directly, without
 * a command.
 */
#include "app/receiving/commands/name_folder.hpp"

#include <gtest/gtest.h>

#include "app/commands/open_folder.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::AppFixture;
using lumbrel_app::testing::call_command;
using lumbrel_app::testing::fresh_coffer_id;
using platform::shell::Json;

// The test framework builds a new object of this class for each test, so each one starts with its
// own fixture and its own table.
class ReceivingCommands : public ::testing::Test {
 protected:
  ReceivingCommands() { add_receiving_commands(table); }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return call_command(table, *f.app, name, std::move(args));
  }
  // An ASSERT in a helper leaves only the helper: a failed insert marks the test as failed, but
  // the calling test runs on.
  void set_up_device() {
    lumbrel_core::store::Device device;
    device.created_at_ms = 1;
    ASSERT_TRUE(f.state->store->insert_device(device));
  }
  AppFixture f;
  lumbrel_app::commands::CommandTable table;
};

using Answer = std::pair<bool, Json>;
const Answer null_answer{true, nullptr};

TEST_F(ReceivingCommands, ReceiverNameIsTrimmedStoredAndRemoved) {
  // Asked before any device exists: reading the name must work then too and give null.
  EXPECT_EQ(call("receiver_name"), (Answer{true, Json::parse(R"({"kind":"linux","name":null})")}));
  set_up_device();
  EXPECT_EQ(call("set_receiver_name", {{"name", "  Anna's laptop \n"}}), null_answer);
  // Compared as dumped text, so the order of the keys is checked along with the values.
  EXPECT_EQ(call("receiver_name").second.dump(), R"({"kind":"linux","name":"Anna's laptop"})");
  // A no-break space inside a name is allowed and must come back unchanged, not turned into a
  // plain space.
  EXPECT_EQ(call("set_receiver_name", {{"name", "Anna\u00A0B"}}), null_answer);
  EXPECT_EQ(call("receiver_name").second["name"], "Anna\u00A0B");
  // The first round removes the stored name; the second finds none and must succeed all the same.
  for (const char* blank : {"", "   "}) {
    EXPECT_EQ(call("set_receiver_name", {{"name", blank}}), null_answer);
    EXPECT_EQ(call("receiver_name").second["name"], nullptr);
  }
}

TEST_F(ReceivingCommands, NamesThatBreakTheRuleAreRefusedAndChangeNothing) {
  // Each added character takes two bytes in UTF-8, so the longest good name is 40 characters but
  // 80 bytes. This shows that the limit counts characters and not bytes.
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += "\u00e9";
  forty_one = forty + "\u00e9";
  // Not set up: an invalid name sets nothing up.
  EXPECT_EQ(call("set_receiver_name", {{"name", forty_one}}), (Answer{false, std::string(name_rule_sentence)}));
  // The refusal has to come before the device set-up, so the store still holds no device.
  EXPECT_FALSE(*f.state->store->get_device());

  set_up_device();
  ASSERT_EQ(call("set_receiver_name", {{"name", forty}}), null_answer);
  // One name that is a character too long, then a zero width space, a soft hyphen, a line
  // separator and a tab. Each of these stands between two letters, where trimming cannot take it
  // away.
  for (const std::string& bad : {forty_one, std::string("a\u200Bb"), std::string("a\u00ADb"),
                                std::string("a\u2028b"), std::string("a\tb")}) {
    EXPECT_EQ(call("set_receiver_name", {{"name", bad}}), (Answer{false, std::string(name_rule_sentence)})) << bad;
  }
  // The good name stored before the loop must have outlived all the refusals.
  EXPECT_EQ(call("receiver_name").second["name"], forty);
  // A number fails while the argument is decoded, before the name rule is looked at, so only the
  // refusal is checked and not its text.
  EXPECT_FALSE(call("set_receiver_name", {{"name", 5}}).first);
}

TEST_F(ReceivingCommands, ChoosingAFolder) {
  // No pick has been scripted yet, and the command answers null, as it does when nothing is
  // chosen.
  EXPECT_EQ(call("choose_folder"), null_answer);
  ASSERT_EQ(f.shell->picks().size(), 1u);
  EXPECT_EQ(f.shell->picks()[0].title, "Choose a folder");
  EXPECT_EQ(f.shell->picks()[0].kind, platform::shell::PickKind::folder);
  EXPECT_FALSE(f.shell->picks()[0].start_folder);

  using Paths = std::vector<std::filesystem::path>;
  // Each call below uses up one scripted pick, so the four expectations follow this order: a plain
  // path, a file URL for the same folder, a URL on another host, and a name with the byte 0xff,
  // which UTF-8 never contains.
  f.shell->script_picks({Paths{"/home/u/In box"}, Paths{"file:///home/u/In%20box"}, Paths{"file://server/share/x"},
                         Paths{std::string("/home/u/bad\xff")}});
  EXPECT_EQ(call("choose_folder"), (Answer{true, "/home/u/In box"}));
  EXPECT_EQ(call("choose_folder"), (Answer{true, "/home/u/In box"}));
  EXPECT_EQ(call("choose_folder"), null_answer);
  EXPECT_EQ(call("choose_folder"), (Answer{false, std::string(folder_name_unusable)}));
}

TEST(PickedItemPath, LocalPathsAndFileUrls) {
  struct Case {
    std::string item;
    std::optional<std::string> path;
  };
  // Covers both sides of each rule: the host may be empty or localhost in any case, but not a
  // longer name that starts with it. A cut-off escape and an encoded NUL give no path, while a
  // query and a fragment are dropped and the path before them is kept.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b"},
      {"file:///a/b%C3%A9", "/a/b\u00e9"},
      {"file://localhost/a", "/a"},
      {"FILE://LocalHost/a", "/a"},
      {"file:/a", "/a"},
      {"file:///a%2", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file://host/a", std::nullopt},
      {"file://localhost.example/a", std::nullopt},
      {"file:a", std::nullopt},
      {"relative/x", std::nullopt},
      {"file:///a?x#y", "/a"},
  };
  for (const auto& c : cases) {
    auto p = picked_item_path(c.item);
    // Both sides are optionals, so a path where none is expected fails just as a wrong path does.
    EXPECT_EQ(p ? std::optional<std::string>(p->native()) : std::nullopt, c.path) << c.item;
  }
}

TEST_F(ReceivingCommands, OpeningAReceivedFolder) {
  // 63 hex digits are an odd number and cannot make whole bytes, so the id is refused before the
  // store is asked.
  EXPECT_EQ(call("open_received_folder", {{"cofferId", std::string(63, 'a')}}), (Answer{false, "not a coffer id"}));
  const auto waiting = fresh_coffer_id();
  // A waiting link has no joined coffer row, so there is no folder to open yet and the coffer
  // counts as not received.
  ASSERT_TRUE(f.state->store->add_waiting_link(waiting, 1));
  EXPECT_EQ(call("open_received_folder", {{"cofferId", waiting.to_hex()}}),
            (Answer{false, "This coffer is not received here any more."}));

  lumbrel_core::store::JoinedCoffer c;
  c.coffer_id = fresh_coffer_id();
  c.output_dir = f.data_dir / "got";
  c.kind = lumbrel_core::store::CofferKind::Cli;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(c));
  // The row exists but its folder has not been made. The same call succeeds once the folder is
  // there, so only the disk makes the difference.
  EXPECT_EQ(call("open_received_folder", {{"cofferId", c.coffer_id.to_hex()}}),
            (Answer{false, std::string(lumbrel_app::commands::folder_gone)}));
  std::filesystem::create_directories(c.output_dir);
  EXPECT_EQ(call("open_received_folder", {{"cofferId", c.coffer_id.to_hex()}}), null_answer);
  // Exactly one opening also proves that the three refused calls before it never reached the
  // shell.
  ASSERT_EQ(f.shell->opened().size(), 1u);
  // Only the end is compared, because the start of the path depends on the fixture's data folder.
  EXPECT_TRUE(f.shell->opened()[0].ends_with("/got")) << f.shell->opened()[0];
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands

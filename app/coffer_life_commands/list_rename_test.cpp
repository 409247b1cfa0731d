/*
 * Runs the coffers and rename commands through the command table and checks their answers, the
 * stored rows, the folders on disk and the events sent to the shell. Each test inserts rows
 * straight into the store, sets sharing marks or lets sharing start, then calls a command and
 * reads the row again. Renaming can start sharing in the background, so tests that rename the same
 * shared coffer twice wait for it to run in between.
 */
#include "app/coffer_life_commands/coffer_life_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/busy/busy.hpp"
#include "app/coffer_life_commands/folders.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/locks/data_folder.hpp"

namespace lumbrel_app::coffer_life_commands {
namespace {

namespace fs = std::filesystem;
using lumbrel_core::store::CofferKind;
using platform::shell::Json;
using testing::FakeRunning;

struct LifeTest : ::testing::Test, testing::CommandFixture {
  fs::path home = dir / "home";
  LifeTest() {
    add_coffer_life_commands(table);
    // HOME is replaced before a command can run, so the Lumbrel folder the commands work on lies
    // under this test's own folder and not under that of the user running the tests.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  // Writes only the row: a test that needs the folder on disk creates it itself. The returned copy
  // is not updated by later commands, so use row_of to see their effect. Setting `wanted` makes a
  // rename start the coffer's sharing when it ends.
  OwnedCoffer insert(const std::string& name, std::uint64_t created, const fs::path& root, bool own_folder,
                     CofferKind kind = CofferKind::App, bool wanted = false) {
    OwnedCoffer row;
    row.coffer_id = testing::fresh_coffer_id();
    row.name = name;
    row.root_path = root;
    row.cipher = 1;
    row.created_at_ms = created;
    row.kind = kind;
    row.has_own_folder = own_folder;
    row.sharing_wanted = wanted;
    EXPECT_TRUE(state->store->insert_owned_coffer(row));
    return row;
  }
  // Reads the row afresh from the store; a store error or a missing row throws from value() and
  // fails the test.
  OwnedCoffer row_of(const lumbrel_core::CofferId& id) { return state->store->get_owned_coffer(id).value().value(); }
  // Waits, up to 20 s, until the coffer's sharing runs.
  bool sharing_runs(const lumbrel_core::CofferId& id) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      // A missing entry or a state other than Running just keeps the loop going, so a coffer whose
      // sharing failed to start uses up the whole wait before false comes back.
      const auto entry = sharing_of(id);
      if (entry && std::holds_alternative<state::Running>(*entry)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(LifeTest, TheListInOrderWithItsSharingStates) {
  EXPECT_EQ(call("coffers", Json::object()), (std::pair<bool, Json>{true, Json::array()}));
  auto a = insert("A", 5, dir / "a", false);
  auto b = insert("B", 3, dir / "b", false);
  auto c = insert("C", 3, dir / "c", false);
  auto d = insert("D", 9, dir / "d", false);
  auto e = insert("E", 10, dir / "e", false);
  // Created at 1, it would head the list if Cli coffers were shown; the expected rows have none
  // for it.
  insert("Tool", 1, dir / "t", false, CofferKind::Cli);
  // Each coffer gets another state, and E gets none, which must read as "off". The 2 given here
  // comes back as A's readers.
  set_sharing(a.coffer_id, state::Running{std::make_shared<FakeRunning>(false, 2)});
  set_sharing(b.coffer_id, state::Busy{std::string(kRenaming)});
  set_sharing(c.coffer_id, state::FailedToStart{"words"});
  set_sharing(d.coffer_id, state::Starting{});
  auto [ok, list] = call("coffers", Json::object());
  ASSERT_TRUE(ok);
  std::vector<std::string> rows;
  for (const auto& item : list) rows.push_back(item.dump());
  const auto row = [](const OwnedCoffer& o, const char* sharing, Json doing, int readers) {
    Json j = Json::object();
    j["id"] = o.coffer_id.to_hex();
    j["name"] = o.name;
    j["sharing"] = sharing;
    j["doing"] = doing;
    j["readers"] = readers;
    return j.dump();
  };
  // Created at the same moment: by the ids' bytes.
  const bool b_first = b.coffer_id.bytes() < c.coffer_id.bytes();
  // Ordered by creation time: 3, 3, 5, 9, 10. Only the busy row carries a text in "doing"; the
  // failed row does not pass on its "words".
  std::vector<std::string> want = {row(b, "busy", "Renaming\u2026", 0), row(c, "failed", nullptr, 0),
                                   row(a, "on", nullptr, 2), row(d, "starting", nullptr, 0),
                                   row(e, "off", nullptr, 0)};
  // Only B and C share a creation time, so the first two rows are the only ones whose order
  // depends on the ids.
  if (!b_first) std::swap(want[0], want[1]);
  EXPECT_EQ(rows, want);
}

// Takes one coffer with its own folder through refused names, a change of case, the name it
// already has and a name whose folder is taken. A second coffer without its own folder shows that
// only its name changes.
TEST_F(LifeTest, RenameChecksTheNameAndTheFolderFollows) {
  const fs::path lumbrel = home / "Lumbrel";
  fs::create_directories(lumbrel / "Trip");
  // A folder in spite of its name; it occupies "notes.txt" so that the later rename has to choose
  // another folder name.
  fs::create_directories(lumbrel / "notes.txt");
  auto trip = insert("Trip", 1, lumbrel / "Trip", true, CofferKind::App, true);
  auto plain = insert("Plain", 2, dir / "plain", false);
  insert("Tool", 3, dir / "tool", false, CofferKind::Cli);
  const auto rename = [&](const OwnedCoffer& c, std::string name) {
    return call("rename", {{"cofferId", c.coffer_id.to_hex()}, {"name", name}});
  };
  // A refused rename starts the sharing that was wanted again, and a rename
  // while it starts is refused: each next one waits until it runs.
  EXPECT_EQ(rename(trip, "plain "), (std::pair<bool, Json>{false, "another coffer is called \u201cPlain\u201d"}));
  ASSERT_TRUE(sharing_runs(trip.coffer_id));
  EXPECT_EQ(rename(trip, "   "), (std::pair<bool, Json>{false, "a coffer needs a name"}));
  ASSERT_TRUE(sharing_runs(trip.coffer_id));
  // One character over the limit of 60.
  EXPECT_EQ(rename(trip, std::string(61, 'x')),
            (std::pair<bool, Json>{false, "a coffer's name has at most 60 characters"}));
  EXPECT_EQ(row_of(trip.coffer_id).name, "Trip");
  // Failed renames tell the window all the same.
  EXPECT_EQ(shell->count("coffers-changed"), 3u);
  EXPECT_EQ(shell->count("mount-changed"), 3u);

  // The coffer's own name is left out of the comparison, so a change of case alone does not clash
  // with itself, and the folder takes the new case.
  EXPECT_EQ(rename(trip, "TRIP"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(trip.coffer_id).root_path, lumbrel / "TRIP");
  // The rename starts the sharing that was wanted again; while it starts, a
  // rename is refused, so the next one waits until it runs.
  ASSERT_TRUE(serving->wait_for_serves(1));
  ASSERT_TRUE(sharing_runs(trip.coffer_id));
  // Renaming to the present name succeeds and must not push the folder on to a numbered name: its
  // own folder does not count as taken.
  EXPECT_EQ(rename(trip, "TRIP"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(trip.coffer_id).root_path, lumbrel / "TRIP");
  EXPECT_EQ(row_of(trip.coffer_id).name, "TRIP");
  ASSERT_TRUE(sharing_runs(trip.coffer_id));
  // The spaces around the name are dropped. As "notes.txt" exists already, the number goes in
  // front of the extension.
  EXPECT_EQ(rename(trip, " notes.txt "), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(trip.coffer_id).root_path, lumbrel / "notes (2).txt");
  EXPECT_TRUE(fs::is_directory(lumbrel / "notes (2).txt"));
  // The name of a Cli coffer does not count as taken. This coffer has no folder of its own, so its
  // root stays although its name changes.
  EXPECT_EQ(rename(plain, "Tool"), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(plain.coffer_id).name, "Tool");
  EXPECT_EQ(row_of(plain.coffer_id).root_path, dir / "plain");
  // The sharing that was wanted is started again.
  EXPECT_TRUE(serving->wait_for_serves(1));
}

// A coffer whose root is the Lumbrel folder itself is moved one level down before a rename goes
// ahead, even when the rename is for another coffer.
TEST_F(LifeTest, RenameMovesACofferOutOfTheLumbrelFolderItselfFirst) {
  const fs::path lumbrel = home / "Lumbrel";
  fs::create_directories(lumbrel);
  std::ofstream(lumbrel / "kept.txt") << "x";
  // The slash cannot be part of a folder name, so the folder becomes "Whole _ Thing" while the
  // coffer keeps its name.
  auto whole = insert("Whole / Thing", 1, lumbrel, true);
  auto other = insert("Other", 2, dir / "other", false);
  EXPECT_EQ(call("rename", {{"cofferId", other.coffer_id.to_hex()}, {"name", "Other2"}}),
            (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(whole.coffer_id).root_path, lumbrel / "Whole _ Thing");
  EXPECT_TRUE(fs::exists(lumbrel / "Whole _ Thing" / "kept.txt"));
  EXPECT_FALSE(fs::exists(home / ".Lumbrel-moving"));
  // One for the move and one for the rename.
  EXPECT_EQ(shell->count("mount-changed"), 2u);

  // Something in the way of the move makes every rename fail until it goes.
  auto again = insert("Again", 3, lumbrel, true);
  fs::create_directories(home / ".Lumbrel-moving");
  auto [ok, why] = call("rename", {{"cofferId", other.coffer_id.to_hex()}, {"name", "Other3"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "cannot move " + lumbrel.string() + " into itself: " + (home / ".Lumbrel-moving").string() +
                     " is in the way; move it elsewhere and try again");
  // The failed move stops the rename before it touches either row.
  EXPECT_EQ(row_of(other.coffer_id).name, "Other2");
  EXPECT_EQ(row_of(again.coffer_id).root_path, lumbrel);
}

// Here the coffer to be moved is also the one being renamed: it goes into the Lumbrel folder under
// its old name first, and then that folder takes the new name.
TEST_F(LifeTest, TheCofferInTheLumbrelFolderItselfTakesItsNewNameInOneCall) {
  const fs::path lumbrel = home / "Lumbrel";
  fs::create_directories(lumbrel);
  auto whole = insert("Whole", 1, lumbrel, true, CofferKind::App, true);
  EXPECT_EQ(call("rename", {{"cofferId", whole.coffer_id.to_hex()}, {"name", "Trip"}}),
            (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(row_of(whole.coffer_id).name, "Trip");
  EXPECT_EQ(row_of(whole.coffer_id).root_path, lumbrel / "Trip");
  // Shared again once, after the rename.
  ASSERT_TRUE(sharing_runs(whole.coffer_id));
  // A second serve would mean that sharing had also started between the move and the rename.
  EXPECT_FALSE(serving->wait_for_serves(2, std::chrono::milliseconds(200)));
}

// Covers the refusals that come before the name is looked at: a busy mark, a sharing that is
// starting, and a share lock held elsewhere.
TEST_F(LifeTest, RenameRefusalsOfTheBusyMarkAndTheShareLock) {
  auto c = insert("Busy", 1, dir / "busy", false);
  set_sharing(c.coffer_id, state::Busy{"Removing\u2026"});
  EXPECT_EQ(call("rename", {{"cofferId", c.coffer_id.to_hex()}, {"name", "X"}}),
            (std::pair<bool, Json>{false, "the coffer is busy; try again in a moment"}));
  set_sharing(c.coffer_id, state::Starting{});
  EXPECT_EQ(call("rename", {{"cofferId", c.coffer_id.to_hex()}, {"name", "X"}}),
            (std::pair<bool, Json>{false, "the coffer is still getting ready to share; try again in a moment"}));
  // Unlike a refused name, a refusal because of the mark sends no event, as nothing was changed.
  EXPECT_EQ(shell->count("coffers-changed"), 0u);
  // Without this the Starting mark would refuse the rename before it reached the lock.
  erase_sharing(c.coffer_id);
  // Held by another holder throughout: refused after one retry.
  auto held = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::share_lock_path(data_dir, c.coffer_id));
  // The outer check is for an error, the inner one for whether the lock was obtained. `held` lives
  // to the end of the test, so the retry finds the lock taken too.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(call("rename", {{"cofferId", c.coffer_id.to_hex()}, {"name", "X"}}),
            (std::pair<bool, Json>{false, "the coffer \u201c" + c.name +
                                              "\u201d is already being shared on this device (by another `lumbrel "
                                              "share` or the app)"}));
}

}  // namespace
}  // namespace lumbrel_app::coffer_life_commands

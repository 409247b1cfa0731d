/*
 * Runs the receiving commands by name over a real store and real lock files, but with no secret
 * store that can be opened. Tests put coffers into the store and into `running` separately,
 * because many refusals depend on one being there without the other. After a command they look at
 * its answer, the row, the status, the entry and the number of `received-changed` events. No
 * receiver task is started by the helpers, so pausing and moving are tested on entries that only
 * hold a lock.
 */
#include "app/receiving/commands/life.hpp"

#include <gtest/gtest.h>

#include "app/problems/problems.hpp"
#include "app/receiving/choice/choice.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/receiving/words/received_words.hpp"
#include "app/receiving/commands/name_folder.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::receiving::commands::life_test {
namespace {

using lumbrel_app::testing::call_command;
using lumbrel_app::testing::fresh_coffer_id;
using platform::shell::Json;
using Answer = std::pair<bool, Json>;

const Answer null_answer{true, nullptr};
const std::string not_received(not_received_sentence);

Answer refused(std::string_view words) { return {false, std::string(words)}; }

struct Life : ::testing::Test {
  Life() { add_receiving_commands(table); }
  Answer call(const std::string& name, Json args) { return call_command(table, *f.app, name, std::move(args)); }
  Json id_arg(const CofferId& id) { return {{"cofferId", id.to_hex()}}; }

  // Puts only the row and an empty folder in place; a test calls `hold` if it also needs an entry.
  // The folder's name is the first 8 hex digits of the id, which keeps two coffers of one test
  // apart.
  CofferId add_joined(bool paused = false) {
    lumbrel_core::store::JoinedCoffer j;
    j.coffer_id = fresh_coffer_id();
    j.output_dir = f.dir / "in" / j.coffer_id.to_hex().substr(0, 8);
    j.kind = lumbrel_core::store::CofferKind::App;
    j.paused = paused;
    EXPECT_TRUE(f.state->store->insert_joined_coffer(j));
    std::filesystem::create_directories(j.output_dir);
    return j.coffer_id;
  }
  // Puts the coffer into `running` holding its lock, without a task.
  void hold(const CofferId& id) {
    // The lock moves into the entry, so it stays taken until the entry lets it go.
    auto lock = lumbrel_core::locks::take_download_lock(f.data_dir, id);
    ASSERT_TRUE(lock);
    f.run(holder::receivers_insert(r, std::move(*lock), id));
  }
  bool in_running(const CofferId& id) { return f.run(holder::receivers_contains(r, id)); }
  std::size_t changes() { return f.shell->count("received-changed"); }

  // `f` is built from this pointer and `r` refers to what it points at, so it has to be declared
  // before both.
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  holder::Receivers& r = *held;
  lumbrel_app::commands::CommandTable table;
};

// The texts are one character short, one too long, of the right length but not hex, and 62 letters
// plus a two-byte "é". The last is 64 bytes long, so a check of the length alone would let it
// through.
TEST_F(Life, EveryCofferCommandRefusesWhatIsNoCofferId) {
  const std::vector<std::string> bad = {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                        std::string(62, 'a') + "\u00e9"};
  // The other arguments are of the right kind, so the id is what each command has to refuse.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"pause_received", Json::object()},  {"resume_received", Json::object()},
      {"forget_received_coffer", Json::object()}, {"received_contents", Json::object()},
      {"choose_what_to_get", {{"leftOut", Json::array()}}}, {"move_received", {{"into", "/tmp"}}},
      {"open_received_folder", Json::object()}};
  for (const auto& [name, extra] : commands) {
    for (const auto& text : bad) {
      Json args = extra;
      args["cofferId"] = text;
      EXPECT_EQ(call(name, args), refused("not a coffer id")) << name << " " << text;
    }
  }
  // The id is read before anything else happens, so not even the event is sent.
  EXPECT_EQ(changes(), 0u);
}

// Covers both ways to the same sentence: no entry in the map, and an entry whose coffer has
// neither a row nor a waiting link. The second refusal leaves the entry in place.
TEST_F(Life, PausingWhatIsNotReceivedChangesNothing) {
  EXPECT_EQ(call("pause_received", id_arg(fresh_coffer_id())), refused(not_received));
  EXPECT_EQ(changes(), 1u);

  // A coffer in `running` whose row is gone.
  const auto gone = fresh_coffer_id();
  hold(gone);
  EXPECT_EQ(call("pause_received", id_arg(gone)), refused(not_received));
  EXPECT_TRUE(in_running(gone));
}

// The refusal comes before the task would be stopped, which the unchanged `waiting_sender` status
// shows.
TEST_F(Life, PausingAWaitingLinkLeavesItsWaitAlone) {
  const auto link = fresh_coffer_id();
  ASSERT_TRUE(f.state->store->add_waiting_link(link, 1));
  hold(link);
  holder::mark_waiting_sender(*f.app, link, 1, std::nullopt);
  EXPECT_EQ(call("pause_received", id_arg(link)), refused(waiting_cannot_pause));
  EXPECT_EQ(r.status_snapshot(link).state, "waiting_sender");
  EXPECT_TRUE(in_running(link));
}

TEST_F(Life, PausingAndResumingAReceivedCoffer) {
  const auto id = add_joined();
  hold(id);
  // The second round pauses a coffer that is paused already: its entry is still there, so the
  // command succeeds again and ends in the same state.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("pause_received", id_arg(id)), null_answer);
    EXPECT_TRUE((*f.state->store->get_joined_coffer(id))->paused);
    EXPECT_EQ(r.status_snapshot(id), holder::cleared_status("paused"));
  }
  EXPECT_TRUE(in_running(id));

  EXPECT_EQ(call("resume_received", id_arg(fresh_coffer_id())), refused(resume_not_received));
  // Its link was never saved here: the words of the missing link (or of the
  // secret store this test has none of), and nothing changes.
  auto answer = call("resume_received", id_arg(id));
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(r.status_snapshot(id).state, "paused");
}

// The entry passes the first check of the resume, so the refusal here comes from reading the row.
TEST_F(Life, ResumingACofferWhoseRowIsGone) {
  const auto gone = fresh_coffer_id();
  hold(gone);
  EXPECT_EQ(call("resume_received", id_arg(gone)), refused(not_received));
}

// Nothing is found after the failure, neither a row nor a mark, so there is nothing to finish at
// the next start and no problem to show. The page is still told once.
TEST_F(Life, ForgettingWhatWasNeverHereSetsNoProblem) {
  EXPECT_EQ(call("forget_received_coffer", id_arg(fresh_coffer_id())), refused(not_received));
  EXPECT_FALSE(f.app->state<problems::Problems>().get(std::nullopt));
  EXPECT_EQ(changes(), 1u);
}

TEST_F(Life, ForgettingAWaitingLink) {
  const auto link = fresh_coffer_id();
  ASSERT_TRUE(f.state->store->add_waiting_link(link, 1));
  hold(link);
  // The secret store cannot be opened here: the link's ticket is left with a
  // warning, and the forget still succeeds.
  EXPECT_EQ(call("forget_received_coffer", id_arg(link)), null_answer);
  EXPECT_TRUE(f.state->store->list_waiting_links()->empty());
  EXPECT_FALSE(in_running(link));
  // Its lock was let go.
  EXPECT_TRUE(lumbrel_core::locks::take_download_lock(f.data_dir, link));
}

TEST_F(Life, AForgetThatFailsBeforeTheMarkLeavesTheCofferStopped) {
  const auto id = add_joined();
  // Kept until the end of the test, this lock plays the part of another program getting the same
  // coffer.
  auto other = lumbrel_core::locks::take_download_lock(f.data_dir, id);
  ASSERT_TRUE(other);
  const std::string lock_words =
      "Another Lumbrel program on this computer is getting this coffer right now. Close it, then use Try again.";
  EXPECT_EQ(call("forget_received_coffer", id_arg(id)), refused(lock_words));
  EXPECT_TRUE(*f.state->store->get_joined_coffer(id));
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
  EXPECT_EQ(r.status_snapshot(id).message, std::string(forget_unfinished) + lock_words);
  // The coffer had no entry before the command; the failed forget puts one in, so that it is
  // listed as stopped and can be tried again.
  EXPECT_TRUE(in_running(id));
  EXPECT_FALSE(f.app->state<problems::Problems>().get(std::nullopt));
}

TEST_F(Life, ChoosingWhatToGet) {
  EXPECT_EQ(call("choose_what_to_get", {{"cofferId", fresh_coffer_id().to_hex()}, {"leftOut", Json::array()}}),
            refused(not_received));
  const auto id = add_joined(true);
  hold(id);
  ASSERT_TRUE(f.state->store->set_left_out(id, std::vector<std::string>{"old"}));
  // Each bad path stands beside the good "x", so the test also shows that a choice is taken whole
  // or not at all: the stored list stays at "old".
  for (const std::string bad : {"a/b/c", "..", "a\\b", "a\u0001"}) {
    EXPECT_EQ(call("choose_what_to_get", {{"cofferId", id.to_hex()}, {"leftOut", {"x", bad}}}),
              refused(choice::choice_refused))
        << bad;
  }
  EXPECT_EQ(*f.state->store->list_left_out(id), std::vector<std::string>{"old"});
  // A number in the list is refused as well; the words are not compared here.
  EXPECT_FALSE(call("choose_what_to_get", {{"cofferId", id.to_hex()}, {"leftOut", {1}}}).first);

  const auto before = changes();
  // The stored choice comes back sorted and without the repeat: b, a, b becomes a, b. One event is
  // sent, and the paused coffer stays paused.
  EXPECT_EQ(call("choose_what_to_get", {{"cofferId", id.to_hex()}, {"leftOut", {"b", "a", "b"}}}), null_answer);
  EXPECT_EQ(*f.state->store->list_left_out(id), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changes(), before + 1);
  EXPECT_TRUE((*f.state->store->get_joined_coffer(id))->paused);
}

// The command refuses an unknown coffer, where `received_contents_step` called directly gives an
// empty answer.
TEST_F(Life, ContentsOfACofferNotReceivedHere) {
  EXPECT_EQ(call("received_contents", id_arg(fresh_coffer_id())),
            refused(not_received));
  // A coffer received here whose receiver has read no version yet lists
  // nothing, and says so.
  const auto id = add_joined(true);
  EXPECT_EQ(call("received_contents", id_arg(id)).second.dump(),
            R"({"entries":[],"known":false,"left_out":[],"staying":[]})");
}

TEST_F(Life, MovingAPausedCofferKeepsItPaused) {
  const auto id = add_joined(true);
  const auto old_folder = (*f.state->store->get_joined_coffer(id))->output_dir;
  std::filesystem::create_directories(f.dir / "elsewhere");
  hold(id);
  EXPECT_EQ(call("move_received", {{"cofferId", id.to_hex()}, {"into", "elsewhere"}}), refused(not_a_full_path));
  // The length 6 keeps the NUL in the string, which would otherwise end right there. This path
  // also holds "..", yet the NUL decides the words. The second path ends in a line break, and the
  // third has only the "..".
  for (const std::string& bad : {(f.dir / "elsewhere").string() + std::string("\0/../x", 6),
                                 (f.dir / "elsewhere").string() + "\n", (f.dir / "elsewhere/../x").string()}) {
    EXPECT_EQ(call("move_received", {{"cofferId", id.to_hex()}, {"into", bad}}),
              refused(bad.find_first_of(std::string("\0\n", 2)) != std::string::npos ? folder_name_unusable
                                                                                     : not_a_full_path))
        << bad;
  }
  EXPECT_EQ((*f.state->store->get_joined_coffer(id))->output_dir, old_folder);
  EXPECT_EQ(call("move_received", {{"cofferId", fresh_coffer_id().to_hex()}, {"into", f.dir.path().string()}}),
            refused(move_not_received));

  // `into` is the place to move to, not the new folder itself: the folder keeps its name inside
  // it. The "/." at the end must leave no trace in the stored path.
  EXPECT_EQ(call("move_received", {{"cofferId", id.to_hex()}, {"into", (f.dir / "elsewhere").string() + "/."}}),
            null_answer);
  const auto now = (*f.state->store->get_joined_coffer(id))->output_dir;
  EXPECT_EQ(now, f.dir / "elsewhere" / old_folder.filename());
  EXPECT_TRUE(std::filesystem::is_directory(now));
  EXPECT_FALSE(std::filesystem::exists(old_folder));
  EXPECT_EQ(r.status_snapshot(id).state, "paused");
  EXPECT_TRUE(in_running(id));
}

TEST_F(Life, AMoveWhoseLockIsHeldElsewhereLeavesTheFolder) {
  const auto id = add_joined(true);
  const auto old_folder = (*f.state->store->get_joined_coffer(id))->output_dir;
  // Put in without a lock, so the move has to take it and meets the one held below.
  f.run(holder::receivers_insert(r, std::nullopt, id));
  auto other = lumbrel_core::locks::take_download_lock(f.data_dir, id);
  ASSERT_TRUE(other);
  auto answer = call("move_received", {{"cofferId", id.to_hex()}, {"into", f.dir.path().string()}});
  EXPECT_EQ(answer, refused("Another Lumbrel program on this computer is getting this coffer right now. Close it, "
                            "then use Try again."));
  EXPECT_TRUE(std::filesystem::is_directory(old_folder));
  // The coffer was paused, but a move that cannot get the lock leaves it stopped, while the folder
  // stays where it was.
  EXPECT_EQ(r.status_snapshot(id).state, "stopped");
}

TEST_F(Life, AMoveIntoAPlaceItMayNotGoLeavesTheFolderWhereItIs) {
  const auto id = add_joined(true);
  const auto other = add_joined(true);
  const auto folder = (*f.state->store->get_joined_coffer(id))->output_dir;
  const auto other_folder = (*f.state->store->get_joined_coffer(other))->output_dir;
  // The link's own path lies outside the other coffer's folder, so comparing the paths as text
  // would not catch it.
  std::filesystem::create_symlink(other_folder, f.dir / "link to other");
  std::filesystem::create_directories(f.dir / "taken" / folder.filename());
  hold(id);
  // In order: the app's own data folder, another coffer's folder, the same folder through the
  // link, the coffer's own folder, and a place where a folder of that name exists.
  const std::vector<std::filesystem::path> refused_places = {f.data_dir, other_folder, f.dir / "link to other",
                                                             folder, f.dir / "taken"};
  for (const auto& into : refused_places) {
    auto answer = call("move_received", {{"cofferId", id.to_hex()}, {"into", into.string()}});
    EXPECT_FALSE(answer.first) << into;
    EXPECT_EQ((*f.state->store->get_joined_coffer(id))->output_dir, folder) << into;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << into;
    // These refusals keep the status at paused, unlike the lock failure above.
    EXPECT_EQ(r.status_snapshot(id).state, "paused") << into;
  }
  EXPECT_EQ(call("move_received", {{"cofferId", id.to_hex()}, {"into", (f.dir / "taken").string()}}),
            refused("a folder called \u201c" + folder.filename().string() +
                    "\u201d is there already; choose another place"));
  // Into its own parent: nothing moves.
  EXPECT_EQ(call("move_received", {{"cofferId", id.to_hex()}, {"into", folder.parent_path().string()}}),
            null_answer);
  EXPECT_EQ((*f.state->store->get_joined_coffer(id))->output_dir, folder);
}

TEST_F(Life, WaitingForALinkRefusesWhatItCannotWaitFor) {
  EXPECT_EQ(call("wait_for_link", {{"text", "no link at all"}}),
            refused("This link is not whole. Copy all of it from the message: it is long."));
  // Two million letters get the same words as a short text that is no link, so the length makes no
  // separate case for the user.
  EXPECT_EQ(call("wait_for_link", {{"text", std::string(2'000'000, 'a')}}),
            refused("This link is not whole. Copy all of it from the message: it is long."));
  const auto ticket = testing::sample_ticket();
  // An entry in `running` is enough for the refusal; this test adds neither a waiting row nor a
  // joined one.
  hold(ticket.coffer_id);
  const auto text = *lumbrel_core::ticket::encode_ticket(ticket);
  EXPECT_EQ(call("wait_for_link", {{"text", "\n  " + text + "  \n"}}), refused("This coffer is being added already."));
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands::life_test

/*
 * Runs the start-up steps against the fixture's fakes and checks what they leave behind. The rows,
 * links, lock files and folders a test needs are put in place first, because a start reads them as
 * it runs; then the coroutine is driven to its end with run, and statuses, event counts and
 * problems are read back. Received coffers are tested through their own last step, the clearing of
 * copies through its blocking function, and the other tests go through the whole task.
 */
#include "app/startup/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/fakes.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::startup {
namespace {

using lumbrel_core::base::CofferId;
using lumbrel_core::store::CofferKind;
using lumbrel_core::store::JoinedCoffer;
using testing::AppFixture;
using testing::fresh_coffer_id;

struct ReceivedStart : ::testing::Test, AppFixture {
  // Each row has a fresh id and so a download lock file of its own. The joined time is the same
  // for all, so a test must not lean on the order in which these coffers are handled.
  CofferId add_joined(bool paused = false, CofferKind kind = CofferKind::App) {
    JoinedCoffer j;
    j.coffer_id = fresh_coffer_id();
    j.output_dir = dir / ("out-" + j.coffer_id.to_hex().substr(0, 6));
    j.kind = kind;
    j.paused = paused;
    j.joined_at_ms = 10;
    EXPECT_TRUE(state->store->insert_joined_coffer(j));
    return j.coffer_id;
  }
  // A waiting link is only an id with the time it was added; no joined coffer row is made, so the
  // start has to find it by a separate listing.
  CofferId add_waiting() {
    auto id = fresh_coffer_id();
    EXPECT_TRUE(state->store->add_waiting_link(id, 20));
    return id;
  }
  // The lock is held as long as the returned guard lives. A caller keeps it in a named variable
  // until the start has run; a discarded guard would free the lock before the start looks.
  lumbrel_core::locks::LockFileGuard hold_download_lock(const CofferId& id) {
    auto g = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(data_dir, id));
    EXPECT_TRUE(g && *g);
    return std::move(**g);
  }
};

// One start meets every case at once, which also shows that a coffer that cannot start does not
// keep the others from being handled.
TEST_F(ReceivedStart, EachCofferAndLinkLeavesItsOwnWay) {
  const auto plain = add_joined();
  const auto paused_without_link = add_joined(/*paused=*/true);
  const auto by_the_tool = add_joined(false, CofferKind::Cli);
  const auto held = add_joined();
  const auto no_link = add_joined();
  const auto waiting_held = add_waiting();
  const auto waiting_no_link = add_waiting();
  receivers->fail_link_of(paused_without_link, "its sharing link is no longer saved on this computer; forget it and add it again");
  receivers->fail_link_of(no_link, "its saved sharing link is damaged; forget it and add it again");
  receivers->fail_link_of(waiting_no_link, "its saved sharing link is damaged; forget it and add it again");
  auto held_lock = hold_download_lock(held);
  auto held_waiting = hold_download_lock(waiting_held);

  run(start_received_at_start(*app));

  auto e = receivers->entries();
  // Asked with contains, because subscripting a map adds a missing key and would make an absent
  // coffer look like one with an empty status.
  EXPECT_FALSE(e.contains(by_the_tool));
  EXPECT_EQ(e[plain].status, "starting");
  EXPECT_TRUE(e[plain].has_lock);
  // Being paused outranks the missing link: the coffer is marked paused, not stopped, and its link
  // error is not shown.
  EXPECT_EQ(e[paused_without_link].status, "paused");
  EXPECT_EQ(e[held].status, "stopped");
  EXPECT_EQ(e[held].message,
            "Another Lumbrel program on this computer is getting this coffer right now. Close it, then use Try again.");
  EXPECT_FALSE(e[held].has_lock);
  EXPECT_EQ(e[no_link].status, "stopped");
  // The error's words are made into a sentence for the window: "its saved ... again" gains a
  // capital letter and a full stop.
  EXPECT_EQ(e[no_link].message, "Its saved sharing link is damaged; forget it and add it again.");
  // A waiting link whose lock is held elsewhere still waits; it takes the lock itself later.
  EXPECT_EQ(e[waiting_held].status, "waiting_sender");
  EXPECT_FALSE(e[waiting_held].has_lock);
  EXPECT_EQ(e[waiting_no_link].status, "stopped");
  // Stopped ones announce themselves, and the end is announced once.
  EXPECT_EQ(shell->count("received-changed"), 4u);
}

// The entry exists before the start reaches the coffer, so registering it again is refused and the
// status stays "receiving" instead of becoming "starting".
TEST_F(ReceivedStart, ACofferACommandRegisteredMeanwhileIsLeftRunning) {
  const auto id = add_joined();
  receivers->register_running(id);
  run(start_received_at_start(*app));
  auto e = receivers->entries();
  EXPECT_EQ(e[id].status, "receiving");
  EXPECT_FALSE(e[id].has_lock);
  // Its lock was not taken away from it either: nothing of this start holds it.
  auto again = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(data_dir, id));
  EXPECT_TRUE(again && *again);
}

TEST_F(ReceivedStart, ASecretStoreThatCannotOpenRegistersNothing) {
  lumbrel_core::store::Device device;
  // The device row names a secret store this system cannot open, so the start fails before it
  // registers the joined coffer added below.
  device.secret_backend.kind = lumbrel_core::store::SecretBackend::Kind::Keychain;  // not on this system
  device.created_at_ms = 1;
  ASSERT_TRUE(state->store->insert_device(device));
  add_joined();
  run(start_received_at_start(*app));
  EXPECT_TRUE(receivers->entries().empty());
  auto shown = problems::problem_for(app->state<problems::Problems>(), std::nullopt);
  ASSERT_TRUE(shown);
  const auto* failed = std::get_if<problems::Failed>(&*shown);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->message.starts_with("The coffers you receive: ")) << failed->message;
  // This failure leaves out even the closing announcement, unlike a start that merely has nothing
  // to receive, which still sends one.
  EXPECT_EQ(shell->count("received-changed"), 0u);
}

TEST_F(ReceivedStart, NothingToReceiveStillAnnouncesOnce) {
  run(start_received_at_start(*app));
  EXPECT_EQ(shell->count("received-changed"), 1u);
  EXPECT_TRUE(receivers->entries().empty());
}

// Two conditions must both hold, and each of the other folders breaks one: "unmarked" is an own
// folder without the marker, "shared" has the marker but is not an own folder.
TEST(CutShortCopies, OnlyOwnFoldersWithTheirMarkerAreCleared) {
  AppFixture f;
  auto marked = f.add_owned("marked", true, CofferKind::App, /*own_folder=*/true);
  auto unmarked = f.add_owned("unmarked", true, CofferKind::App, /*own_folder=*/true);
  auto shared_folder = f.add_owned("shared", true, CofferKind::App, /*own_folder=*/false);
  for (const auto* c : {&marked, &unmarked, &shared_folder}) {
    // A folder with something inside it, so that removing only empty folders would not pass.
    std::filesystem::create_directories(c->root_path / ".lumbrel-copying-a" / "inner");
    std::ofstream(c->root_path / ".lumbrel-copying-b") << "x";
    // This name lacks the final hyphen of the prefix ".lumbrel-copying-", so it must survive even
    // in the folder that is cleared.
    std::ofstream(c->root_path / ".lumbrel-copying") << "kept";
  }
  std::ofstream(marked.root_path / ".lumbrel-drive") << "id";
  std::ofstream(shared_folder.root_path / ".lumbrel-drive") << "id";
  ASSERT_TRUE(clear_cut_short_copies(*f.state->store));
  EXPECT_FALSE(std::filesystem::exists(marked.root_path / ".lumbrel-copying-a"));
  EXPECT_FALSE(std::filesystem::exists(marked.root_path / ".lumbrel-copying-b"));
  EXPECT_TRUE(std::filesystem::exists(marked.root_path / ".lumbrel-copying"));
  for (const auto* c : {&unmarked, &shared_folder}) {
    EXPECT_TRUE(std::filesystem::exists(c->root_path / ".lumbrel-copying-a"));
    EXPECT_TRUE(std::filesystem::exists(c->root_path / ".lumbrel-copying-b"));
  }
}

// Of three coffers one is served: "unwanted" has sharing switched off, and "by the tool" is of the
// Cli kind, which the application leaves alone.
TEST(StartUp, MountsAnnouncesAndSharesWhatIsWanted) {
  AppFixture f;
  f.add_owned("wanted", true);
  f.add_owned("unwanted", false);
  f.add_owned("by the tool", true, CofferKind::Cli);
  f.run(start_sharing_and_receiving(*f.app));
  EXPECT_EQ(f.desktop->calls().front(), "upkeep");
  EXPECT_EQ(f.shell->count("mount-changed"), 1u);
  EXPECT_EQ(f.serving->serves(), 1);
  // The fixture is handed over as a parameter because a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object and could be gone when it resumes.
  auto map = f.run([](AppFixture& x) -> asio::awaitable<std::size_t> {
    auto m = co_await x.state->sharing.lock();
    co_return m->size();
  }(f));
  EXPECT_EQ(map, 1u);
  EXPECT_EQ(f.shell->count("received-changed"), 1u);
}

TEST(StartUp, TheUpkeepsWordsBecomeTheAppsProblem) {
  struct Case {
    std::expected<std::vector<std::string>, state::AppError> upkeep;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {std::vector<std::string>{}, std::nullopt},
      {std::vector<std::string>{"first", "second"}, "first\nsecond"},
      {std::unexpected(state::AppError::msg("the folder is gone")), "Lumbrel could not start: the folder is gone"},
  };
  for (const auto& c : cases) {
    // A fixture for each case, so that a problem shown by one cannot be taken for the result of
    // the next.
    AppFixture f;
    f.desktop->set_upkeep(c.upkeep);
    // Waiting work is held back here, so that no pass looks again.
    f.state->keys_move_held = true;
    f.run(start_sharing_and_receiving(*f.app));
    auto shown = problems::problem_for(f.app->state<problems::Problems>(), std::nullopt);
    if (!c.shown) {
      EXPECT_EQ(shown, std::nullopt);
    } else {
      EXPECT_EQ(shown, problems::Problem(problems::Failed{*c.shown}));
    }
  }
  // Unfinished changes the upkeep told of go once a pass finds nothing left.
  AppFixture f;
  f.desktop->set_upkeep(std::vector<std::string>{"Removing \xe2\x80\x9cx\xe2\x80\x9d is not finished: busy"});
  f.run(start_sharing_and_receiving(*f.app));
  EXPECT_EQ(problems::problem_for(f.app->state<problems::Problems>(), std::nullopt), std::nullopt);
  // Two changes: the upkeep's sentence is shown, then the pass finds nothing unfinished and clears
  // it, since the shown text still equals the remembered one.
  EXPECT_EQ(f.shell->count("problems-changed"), 2u);
}

}  // namespace
}  // namespace lumbrel_app::startup

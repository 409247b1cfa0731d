// Adding a received coffer over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include "app/receiving/add/add.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/keys/keys.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::receiving::add {
namespace {

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// Runs add_received_coffer against a real keyring, with a sample link and a folder that does not
// exist yet. held must stand before f, because members are built in the order they are declared
// and f is built from it. Without a keyring the tests are skipped.
struct Add : ::testing::Test {
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  lumbrel_core::ticket::Ticket ticket = receiving::testing::sample_ticket();
  std::string text;
  std::filesystem::path folder;

  void SetUp() override {
    if (!have_keyring()) GTEST_SKIP() << keyring_needed;
    // The white space around the link makes the tests that keep this text cover the trimming too.
    text = "  \n" + *lumbrel_core::ticket::encode_ticket(ticket) + " \n";
    // Two levels that do not exist, so the add has to create the parent as well.
    folder = f.dir / "got" / "Photos";
  }
  // Runs the whole operation to its end, so a test sees the final answer and not a pending one.
  std::expected<std::string, std::string> add(std::vector<std::string> left_out = {}, std::string name = "Photos") {
    return f.run(add_received_coffer(*f.app, text, folder, std::move(name), std::move(left_out), *f.state, *held));
  }
  // Finds out by taking the lock, which the guard gives up again on return. A failure to try it
  // counts as not free.
  bool lock_is_free() {
    auto g = lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, ticket.coffer_id));
    return g && *g;
  }
  // True only when the store could be read and holds a link; a failed read looks the same as a
  // missing link here.
  bool link_saved() {
    auto keys = keys::open_device_secrets(*f.state->store);
    if (!keys) return false;
    auto got = (*keys)->get(lumbrel_core::keys::SecretName::ticket(ticket.coffer_id));
    return got && got->has_value();
  }
  bool marked() { return std::filesystem::exists(folder / ".lumbrel-received"); }
  // A successful add leaves a receiver running, so tests that end with one call this before the
  // fixture goes away.
  void stop_all() { f.run(holder::stop_all_receivers(*held, std::chrono::seconds(5))); }
};

TEST_F(Add, ALinkIsPreparedRecordedNamedAndStarted) {
  auto added = add({}, "Holiday photos");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, ticket.coffer_id.to_hex());
  EXPECT_TRUE(marked());
  EXPECT_TRUE(link_saved());
  auto row = f.state->store->get_joined_coffer(ticket.coffer_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->output_dir, folder);
  EXPECT_EQ((*row)->kind, lumbrel_core::store::CofferKind::App);
  EXPECT_EQ((*row)->name, "Holiday photos");
  // Its run has started: with this link's sender out of reach it may wait already.
  const auto state = held->status_snapshot(ticket.coffer_id).state;
  EXPECT_TRUE(state == "starting" || state == "waiting") << state;
  // The lock went to the receiver and is kept after the add has answered.
  EXPECT_FALSE(lock_is_free());

  // The same link again is refused by the check on the receivers, before the folder or the lock is
  // looked at.
  EXPECT_EQ(add().error(), std::string(being_added));
  stop_all();
}

TEST_F(Add, RefusalsWriteNothing) {
  // Fails in parsing, the first step, so not even the folder is made.
  text = "lumbrel://not-a-link";
  EXPECT_EQ(add().error(), std::string(link_not_whole));
  EXPECT_FALSE(std::filesystem::exists(folder));

  text = *lumbrel_core::ticket::encode_ticket(ticket);
  // Held by the test until it ends, so both tries of take_lock, 50 ms apart, find it taken. That
  // refusal comes before the folder is created and the link saved.
  auto elsewhere =
      lumbrel_core::locks::try_lock_file(lumbrel_core::locks::download_lock_path(f.data_dir, ticket.coffer_id));
  ASSERT_TRUE(elsewhere && *elsewhere);
  EXPECT_EQ(add().error(), std::string(lock_elsewhere));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(link_saved());
}

TEST_F(Add, ACofferStillBeingForgottenIsUndoneUnderItsLock) {
  lumbrel_core::store::JoinedCoffer old;
  old.coffer_id = ticket.coffer_id;
  old.output_dir = f.dir / "elsewhere";
  old.kind = lumbrel_core::store::CofferKind::App;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(old));
  // A row marked as being forgotten lets the preparation through but makes the recording fail,
  // which is the path that ends in undo_prepared_coffer.
  ASSERT_TRUE(f.state->store->update_joined_coffer(ticket.coffer_id, {lumbrel_core::store::JoinedChange::Forget{}}));
  platform::log::testing::CaptureLog log("warn");

  EXPECT_EQ(add().error(), std::string(still_forgotten));
  EXPECT_TRUE(log.contains("a received coffer could not be recorded"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Only the coffer's own folder is removed; the parent created along with it stays.
  EXPECT_TRUE(std::filesystem::exists(f.dir / "got"));
  EXPECT_FALSE(link_saved());
  EXPECT_TRUE(lock_is_free());
  EXPECT_FALSE(f.run(holder::receivers_contains(*held, ticket.coffer_id)));
}

TEST_F(Add, AChoiceTheRecordsRefuseUndoesTheWholeAddButKeepsOtherFiles) {
  std::filesystem::create_directories(folder);
  // A file that the add did not make keeps the folder from being empty, so the undo may take only
  // the mark out of it.
  std::ofstream(folder / "mine.txt") << "kept";
  // The store refuses this path, and by then the coffer is recorded, so undo_added_coffer has to
  // run.
  EXPECT_EQ(add({"a/b/c"}).error(), std::string(choice_not_saved));
  EXPECT_FALSE(marked());
  EXPECT_TRUE(std::filesystem::exists(folder / "mine.txt"));
  auto row = f.state->store->get_joined_coffer(ticket.coffer_id);
  // First that the read worked, then that it found nothing; a failed read would prove nothing
  // about the row.
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  EXPECT_FALSE(link_saved());
  EXPECT_TRUE(lock_is_free());
  EXPECT_GE(f.shell->count("received-changed"), 1u);
}

TEST_F(Add, ANameThatBreaksTheRulesIsNotSavedAndTheAddGoesOn) {
  // The name is too long for the rules while the choice is fine, so one is passed over and the
  // other saved in the same add.
  auto added = add({"docs"}, std::string(61, 'n'));
  ASSERT_TRUE(added) << added.error();
  auto row = f.state->store->get_joined_coffer(ticket.coffer_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, std::nullopt);
  auto left = f.state->store->list_left_out(ticket.coffer_id);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{"docs"});
  stop_all();
}

}  // namespace
}  // namespace lumbrel_app::receiving::add

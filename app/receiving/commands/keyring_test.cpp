// Waiting for a link, forgetting it, forgetting a received coffer and naming
// this receiver over a real keyring; started by
// platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <fstream>

#include "app/keys/keys.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/receiving/commands/waiting_link.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/startup/waiting.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/keyring.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/received/received.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::call_command;
using lumbrel_core::keys::SecretName;
using platform::shell::Json;
using Answer = std::pair<bool, Json>;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// Runs the commands by name through a table filled by `add_receiving_commands`. The checks read
// secrets back from the keyring, so `SetUp` skips a test when there is none.
struct OverKeyring : ::testing::Test {
  OverKeyring() { add_receiving_commands(table); }
  void SetUp() override {
    if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  }
  Answer call(const std::string& name, Json args) { return call_command(table, *f.app, name, std::move(args)); }
  std::unique_ptr<lumbrel_core::keys::KeyStore> secrets() {
    auto s = keys::open_device_secrets(*f.state->store);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Gives false for a read that failed as well as for a secret that is absent.
  bool has_secret(const SecretName& name) {
    auto got = secrets()->get(name);
    return got && got->has_value();
  }
  // Must stay above `f`: members are built in the order they are declared, and `f` is given this
  // pointer.
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  lumbrel_app::commands::CommandTable table;
};

TEST_F(OverKeyring, AWaitingLinkIsRecordedAndForgotten) {
  const auto ticket = testing::sample_ticket();
  const auto id = ticket.coffer_id;
  // The blanks and the line break around the link are part of the test: a link pasted with them
  // must still be read. The answer is the coffer's id in hex.
  auto answer = call("wait_for_link", {{"text", "  " + *lumbrel_core::ticket::encode_ticket(ticket) + "\n"}});
  ASSERT_TRUE(answer.first) << answer.second;
  EXPECT_EQ(answer.second, id.to_hex());
  ASSERT_EQ(f.state->store->list_waiting_links()->size(), 1u);
  // The test itself does not set the device up, unlike the ones below that call
  // `ensure_device_set_up`; waiting for a link has to leave it set up.
  EXPECT_TRUE(*f.state->store->get_device());
  auto saved = link::load_received_link(*secrets(), id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, ticket);
  // Its download lock is held by its entry.
  EXPECT_TRUE(lumbrel_core::locks::take_download_lock(f.data_dir, id).error().is<lumbrel_core::errors::LockError::DownloadInUse>());
  // The same link without the blanks is refused, because the coffer it names already has its
  // entry.
  EXPECT_EQ(call("wait_for_link", {{"text", *lumbrel_core::ticket::encode_ticket(ticket)}}),
            (Answer{false, "This coffer is being added already."}));

  auto list = call("received", Json::object());
  ASSERT_TRUE(list.first);
  ASSERT_EQ(list.second.size(), 1u);
  EXPECT_EQ(list.second[0]["id"], id.to_hex());
  EXPECT_EQ(list.second[0]["waiting"], true);

  // A waiting link has no joined row, so this forget takes the shorter way: it deletes the waiting
  // row and then the ticket in the keyring. The lock can be taken afterwards because the entry
  // that held it is gone.
  EXPECT_EQ(call("forget_received_coffer", {{"cofferId", id.to_hex()}}), (Answer{true, nullptr}));
  EXPECT_TRUE(f.state->store->list_waiting_links()->empty());
  EXPECT_FALSE(has_secret(SecretName::ticket(id)));
  EXPECT_TRUE(lumbrel_core::locks::take_download_lock(f.data_dir, id));
}

// Lays down by hand each thing a received coffer leaves behind: the mark in its folder, the row,
// the left-out choice, the ticket, the reader key and the state folder. The checks after the
// forget then look for each of them.
TEST_F(OverKeyring, ForgettingAReceivedCofferKeepsItsFiles) {
  ASSERT_TRUE(keys::ensure_device_set_up(*f.state->store, f.data_dir));
  const auto ticket = testing::sample_ticket();
  const auto id = ticket.coffer_id;
  const auto folder = f.dir / "got";
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "a.txt") << "kept";
  ASSERT_TRUE(lumbrel_core::download::files::write_received_mark(folder, id));
  lumbrel_core::store::JoinedCoffer row;
  row.coffer_id = id;
  row.output_dir = folder;
  row.kind = lumbrel_core::store::CofferKind::App;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(row));
  ASSERT_TRUE(f.state->store->set_left_out(id, std::vector<std::string>{"x"}));
  ASSERT_TRUE(link::save_received_link(*secrets(), ticket));
  ASSERT_TRUE(lumbrel_core::keys::ensure_reader_key(*secrets(), id));
  const auto state_dir = lumbrel_core::received::joined_coffer_dir(f.data_dir, id);
  // A folder inside the state folder means that removing only an empty directory would not be
  // enough.
  std::filesystem::create_directories(state_dir / "inside");
  // The entry is put in without a lock, so the forget has to take the download lock by itself.
  f.run(holder::receivers_insert(*held, std::nullopt, id));

  EXPECT_EQ(call("forget_received_coffer", {{"cofferId", id.to_hex()}}), (Answer{true, nullptr}));
  // The user's file stays in the folder, while the mark that ties the folder to this coffer goes.
  EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "a.txt"));
  EXPECT_FALSE(lumbrel_core::download::files::received_mark_matches(folder, id));
  EXPECT_FALSE(std::filesystem::exists(state_dir));
  EXPECT_FALSE(*f.state->store->get_joined_coffer(id));
  // A coffer is on this list from the moment its forget is marked until the forget ends, so an
  // empty list shows that it went through to the end.
  EXPECT_TRUE(f.state->store->list_forgetting_joined_coffers()->empty());
  EXPECT_TRUE(f.state->store->list_left_out(id)->empty());
  EXPECT_FALSE(has_secret(SecretName::ticket(id)));
  EXPECT_FALSE(has_secret(SecretName::reader_key(id)));
  EXPECT_EQ(call("received", Json::object()).second.dump(), "[]");
}

TEST_F(OverKeyring, AWaitingLinkWhoseRowCannotBeWrittenLeavesNoSavedLink) {
  ASSERT_TRUE(keys::ensure_device_set_up(*f.state->store, f.data_dir));
  // Wraps the real store and makes `add_waiting_link` alone answer busy. The checks below read
  // from the real store behind it.
  lumbrel_core::testing::store_faults::FaultyStateStore store(f.state->store);
  store.fail("add_waiting_link", lumbrel_core::testing::store_faults::FaultyStateStore::busy());
  const auto ticket = testing::sample_ticket();
  auto recorded = record_waiting_link(f.data_dir, store, ticket, 5);
  ASSERT_FALSE(recorded);
  // The ticket must not outlive the failure: without a waiting row, nothing in the list would lead
  // the user to forget it.
  EXPECT_FALSE(has_secret(SecretName::ticket(ticket.coffer_id)));
  EXPECT_TRUE(f.state->store->list_waiting_links()->empty());
  // And its lock was let go.
  EXPECT_TRUE(lumbrel_core::locks::take_download_lock(f.data_dir, ticket.coffer_id));
}

// Builds the state between the two halves of a forget: the row is marked, but the secrets, the
// state folder and the folder's mark are all still there.
TEST_F(OverKeyring, AForgetCutShortAfterItsMarkEndsAtTheNextStart) {
  ASSERT_TRUE(keys::ensure_device_set_up(*f.state->store, f.data_dir));
  const auto ticket = testing::sample_ticket();
  const auto id = ticket.coffer_id;
  const auto folder = f.dir / "got";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "kept.txt") << "kept";
  ASSERT_TRUE(lumbrel_core::download::files::write_received_mark(folder, id));
  lumbrel_core::store::JoinedCoffer row;
  row.coffer_id = id;
  row.output_dir = folder;
  row.kind = lumbrel_core::store::CofferKind::App;
  ASSERT_TRUE(f.state->store->insert_joined_coffer(row));
  ASSERT_TRUE(link::save_received_link(*secrets(), ticket));
  ASSERT_TRUE(lumbrel_core::keys::ensure_reader_key(*secrets(), id));
  std::filesystem::create_directories(lumbrel_core::received::joined_coffer_dir(f.data_dir, id));
  // The forget stopped right after its mark.
  ASSERT_TRUE(f.state->store->update_joined_coffer(id, {lumbrel_core::store::JoinedChange::Forget{}}));
  // The mark alone takes the coffer off the received list, before anything else of it is removed.
  EXPECT_EQ(call("received", Json::object()).second.dump(), "[]");

  // Plays the next start. `held` has no entry for this coffer, so the mark in the store has to be
  // enough to find the work and end it with the same result as an uninterrupted forget.
  auto left = startup::finish_interrupted_changes(*f.state, *held);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(f.state->store->list_forgetting_joined_coffers()->empty());
  EXPECT_FALSE(has_secret(SecretName::ticket(id)));
  EXPECT_FALSE(has_secret(SecretName::reader_key(id)));
  EXPECT_FALSE(std::filesystem::exists(lumbrel_core::received::joined_coffer_dir(f.data_dir, id)));
  EXPECT_FALSE(lumbrel_core::download::files::received_mark_matches(folder, id));
  EXPECT_TRUE(std::filesystem::exists(folder / "kept.txt"));
}

// The name is stored without the blanks around it, " Anna " becoming "Anna", and naming is enough
// to set the device up.
TEST_F(OverKeyring, NamingThisReceiverSetsTheDeviceUp) {
  EXPECT_EQ(call("set_receiver_name", {{"name", " Anna "}}), (Answer{true, nullptr}));
  EXPECT_TRUE(*f.state->store->get_device());
  EXPECT_EQ(call("receiver_name", Json::object()).second.dump(), R"({"kind":"linux","name":"Anna"})");
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands

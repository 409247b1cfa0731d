/*
 * Tests forgetting against a real state database, an in-memory key store and folders in a
 * temporary directory. The tests receive coffers through the fixture, in some cases make a chosen
 * step fail through the store wrapper or the credential store, then call the forget functions and
 * look at what remains. The fixture's expect_gone holds the list of what must vanish and the one
 * file that must stay.
 */
#include "lumbrel-core/received/received.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::received {
namespace {

namespace fs = std::filesystem;
using keys::SecretName;
using platform::secrets::CredentialError;
using platform::secrets::CredentialErrorKind;
using platform::secrets::MemoryCredentialStore;

CofferId new_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

// The temporary directory is declared first: data is built from it, and members are destroyed in
// reverse, so the store goes before it.
struct ForgetFixture {
  platform::fs::testing::TempDir dir;
  fs::path data = dir / "data";
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;
  keys::testing::MemoryKeyStore keys;

  ForgetFixture() {
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
  }

  // A received coffer with everything a forget removes, and a received file.
  CofferId receive(const std::string& name) {
    const CofferId id = new_id();
    const fs::path folder = dir / name;
    store::JoinedCoffer row;
    row.coffer_id = id;
    row.output_dir = folder;
    row.name = name;
    // Setup failures throw, because gtest's ASSERT macros need a function returning void.
    if (!store->insert_joined_coffer(row)) throw std::runtime_error("insert");
    const store::DownloadedFile file{.path = "a.txt", .saved_as = "a.txt", .size = 1};
    if (!store->record_downloaded_file(id, std::span(&file, 1))) throw std::runtime_error("file");
    const std::vector<std::string> left{"big"};
    if (!store->set_left_out(id, left)) throw std::runtime_error("left out");
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "x";
    if (!download::files::write_received_mark(folder, id)) throw std::runtime_error("mark");
    const std::vector<std::uint8_t> secret(32, 1);
    keys.put(SecretName::ticket(id), secret);
    keys.put(SecretName::reader_key(id), secret);
    fs::create_directories(joined_coffer_dir(data, id) / "batches");
    return id;
  }

  void expect_gone(const CofferId& id, const fs::path& folder) {
    EXPECT_FALSE(keys.peek(SecretName::ticket(id)).has_value());
    EXPECT_FALSE(keys.peek(SecretName::reader_key(id)).has_value());
    EXPECT_FALSE(fs::exists(joined_coffer_dir(data, id)));
    // A row merely marked is hidden from this lookup too, so the empty list on the next line is
    // what proves it deleted. That list spans the whole store, so call this only when no other
    // coffer is still marked.
    EXPECT_FALSE(store->get_joined_coffer(id).value().has_value());
    EXPECT_TRUE(store->list_forgetting_joined_coffers().value().empty());
    EXPECT_FALSE(fs::exists(folder / ".lumbrel-received"));
    EXPECT_TRUE(fs::is_regular_file(folder / "a.txt"));  // received files stay
  }
};

TEST(ForgetReceivedCoffer, RemovesEverythingButTheFiles) {
  ForgetFixture f;
  const CofferId id = f.receive("Photos");
  ASSERT_TRUE(forget_received_coffer_state(*f.store, *f.keys.store, f.data, id));
  f.expect_gone(id, f.dir / "Photos");
  // Nothing left to forget: the store's words.
  auto again = forget_received_coffer_state(*f.store, *f.keys.store, f.data, id);
  // The row is neither ordinary nor marked now, so the store's not-found error comes through
  // unchanged.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this coffer is not in the database");
}

// A forget cut at each step is finished by the next call.
TEST(ForgetReceivedCoffer, ACutForgetIsFinishedByTheNextCall) {
  const auto busy = CredentialError{CredentialErrorKind::PlatformFailure, "busy"};
  struct Cut {
    std::string what;
    std::function<void(ForgetFixture&)> cut;
  };
  // Each cut fails one step once and lets the retry through. In the listing case the mark is
  // already set, since the first listing is the one at the start of forget_joined_coffer, before
  // any secret is deleted.
  const std::vector<Cut> cuts{
      {"ticket", [&](ForgetFixture& f) { f.keys.credentials->fail_next(MemoryCredentialStore::Op::Delete, busy); }},
      {"reader key",
       [&](ForgetFixture& f) {
         // The ticket is deleted first and takes this answer; a missing entry counts as deleted,
         // so the busy failure queued next lands on the reader key.
         f.keys.credentials->fail_next(MemoryCredentialStore::Op::Delete, {CredentialErrorKind::NoEntry, ""});
         f.keys.credentials->fail_next(MemoryCredentialStore::Op::Delete, busy);
       }},
      {"rows", [](ForgetFixture& f) { f.store->fail("delete_joined_coffer", f.store->busy(), 1); }},
      {"listing", [](ForgetFixture& f) { f.store->fail("list_forgetting_joined_coffers", f.store->busy(), 1); }},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.what);
    ForgetFixture f;
    const CofferId id = f.receive("Photos");
    c.cut(f);
    ASSERT_FALSE(forget_received_coffer_state(*f.store, *f.keys.store, f.data, id));
    EXPECT_FALSE(f.store->get_joined_coffer(id).value().has_value());  // marked: hidden
    // Marking now answers not found, and the coffer is picked up from the forgetting list instead.
    auto finished = forget_received_coffer_state(*f.store, *f.keys.store, f.data, id);
    ASSERT_TRUE(finished) << finished.error().message();
    f.expect_gone(id, f.dir / "Photos");
  }
}

TEST(ForgetReceivedCoffer, AnotherCoffersMarkAndAMissingStateFolder) {
  ForgetFixture f;
  const CofferId id = f.receive("Reused");
  const CofferId other = new_id();
  // Replaces the folder's mark, as if another coffer had since been received there; forgetting the
  // first must leave it.
  ASSERT_TRUE(download::files::write_received_mark(f.dir / "Reused", other));
  // With the state folder already gone, removal must still go on to the row.
  fs::remove_all(joined_coffer_dir(f.data, id));
  ASSERT_TRUE(forget_received_coffer_state(*f.store, *f.keys.store, f.data, id));
  EXPECT_TRUE(download::files::received_mark_matches(f.dir / "Reused", other));
  EXPECT_FALSE(f.store->get_joined_coffer(id).value().has_value());
}

TEST(ForgetReceivedCoffers, FinishesAtStartUpLeavingLockedOnesAndReportingFailures) {
  ForgetFixture f;
  const CofferId held = f.receive("Held");
  const CofferId refused = f.receive("Refused");
  // Marked but not removed, which is the state an interrupted forget leaves behind.
  for (const auto& id : {held, refused}) {
    ASSERT_TRUE(f.store->update_joined_coffer(id, {store::JoinedChange::Forget{}}));
  }
  auto forgetting = [&] {
    std::vector<CofferId> ids;
    const auto rows = f.store->list_forgetting_joined_coffers().value();
    for (const auto& row : rows) ids.push_back(row.coffer_id);
    return ids;
  };
  {
    auto lock = locks::take_download_lock(f.data, held);  // as another program would hold it
    ASSERT_TRUE(lock);
    // Every deletion fails from here, so the held coffer would show up as a second failure if its
    // lock were not respected.
    f.keys.credentials->fail_always(MemoryCredentialStore::Op::Delete,
                                    CredentialError{CredentialErrorKind::PlatformFailure, "the keyring is locked"});
    auto failures = forget_received_coffers(*f.store, *f.keys.store, f.data);
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);  // the held one is skipped without a word
    EXPECT_EQ((*failures)[0].first, "Refused");
    EXPECT_TRUE((*failures)[0].second.is<checks::ReceiveError::Secret>());
    EXPECT_EQ(forgetting().size(), 2u);
  }
  // Lifts the failure; the lock went with the scope above, so both coffers can now be removed.
  f.keys.credentials->fail_always(MemoryCredentialStore::Op::Delete, std::nullopt);
  auto finished = forget_received_coffers(*f.store, *f.keys.store, f.data);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->empty());
  f.expect_gone(held, f.dir / "Held");
  f.expect_gone(refused, f.dir / "Refused");

  // A failed listing fails the whole call, unlike a single coffer's failure, which is returned in
  // the list.
  f.store->fail("list_forgetting_joined_coffers", f.store->busy(), 1);
  EXPECT_FALSE(forget_received_coffers(*f.store, *f.keys.store, f.data));
}

}  // namespace
}  // namespace lumbrel_core::received

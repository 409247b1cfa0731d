/*
 * Runs both steps of a key move against an SQLite state database in a temporary directory, with
 * in-memory secret stores as the old and the new side. A test inserts rows through Fixture, puts
 * secrets into the old store, runs the move or the drop, and judges by store contents, call counts
 * and the recorded mark. The rows decide which secrets are required or optional, so they must be
 * in place before anything is listed or moved. Failures are armed beforehand on a store or on the
 * state.
 */
#include "lumbrel-core/keys/key_move.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::keys::key_move_test {
namespace {

using lumbrel_core::testing::store_faults::FaultyStateStore;
using platform::secrets::CredentialErrorKind;
using Op = platform::secrets::MemoryCredentialStore::Op;
using Names = std::vector<SecretName>;
using Bytes = std::vector<std::uint8_t>;

// Coffer ids are public keys; the same small number gives the same id.
CofferId id_of(std::uint8_t n) {
  // Generated once per process and then shared, so ids agree between tests of one run but differ
  // between runs: compare against id_of(n), not against literal bytes. With 256 entries, an index
  // of eight bits is in range whatever its value.
  static const std::vector<CofferId> ids = [] {
    std::vector<CofferId> out;
    for (int i = 0; i < 256; ++i) out.emplace_back(platform::crypto::Ed25519SigningKey::generate().public_key());
    return out;
  }();
  return ids[n];
}

// Stands in for a database that lists one received coffer both as received
// and as being forgotten, which the real one never does.
class DoubleListing final : public FaultyStateStore {
 public:
  using FaultyStateStore::FaultyStateStore;
  // Until a test sets forgetting, the database's own answer goes through; afterwards a copy of the
  // set list is returned, so repeated listings agree.
  store::StoreResult<std::vector<store::JoinedCoffer>> list_forgetting_joined_coffers() override {
    if (forgetting) return *forgetting;
    return FaultyStateStore::list_forgetting_joined_coffers();
  }
  std::optional<std::vector<store::JoinedCoffer>> forgetting;
};

// One device with its state and two separate secret stores. The rows and the secrets are filled
// independently, which lets a test list a secret that no store holds.
struct Fixture {
  platform::fs::testing::TempDir dir;
  std::shared_ptr<DoubleListing> state;
  testing::MemoryKeyStore old_keys;
  testing::MemoryKeyStore new_keys;

  Fixture() {
    auto opened = store::sqlite::open_state_database(dir / "data");
    if (!opened) ADD_FAILURE() << opened.error().message();
    state = std::make_shared<DoubleListing>(*opened);
  }

  // The device starts on Keychain, so a recorded move shows as a change of backend. Without a node
  // id the device row itself adds no secret to the list.
  void device(bool with_node_id) {
    store::Device d;
    d.secret_backend.kind = SecretBackend::Kind::Keychain;
    if (with_node_id) d.node_id = id_of(0xEE).bytes();
    ASSERT_TRUE(state->insert_device(d));
  }
  store::OwnedCoffer owned(std::uint8_t n, bool node_id, std::uint64_t created) {
    store::OwnedCoffer c;
    c.coffer_id = id_of(n);
    c.name = "Coffer " + std::to_string(n);
    c.root_path = dir / c.name;
    c.cipher = 1;
    c.created_at_ms = created;
    c.kind = store::CofferKind::App;
    // Node ids are taken 100 places after the coffer's number, so coffer 1 gets id 101, clear of
    // the small coffer numbers and of the device's 0xEE (238). A number above 155 would wrap round
    // to a small one.
    if (node_id) c.node_id = id_of(static_cast<std::uint8_t>(n + 100)).bytes();
    EXPECT_TRUE(state->insert_owned_coffer(c));
    return c;
  }
  void joined(std::uint8_t n, store::CofferKind kind, std::uint64_t at) {
    store::JoinedCoffer j;
    j.coffer_id = id_of(n);
    j.output_dir = dir / "in";
    j.joined_at_ms = at;
    j.kind = kind;
    ASSERT_TRUE(state->insert_joined_coffer(j));
  }
  // Puts a value for every name into the old store.
  void keep_old(const Names& names) {
    // The value follows from the tag alone, so two coffers' secrets with the same tag hold equal
    // bytes. Checks that must tell coffers apart have to go by name.
    for (const auto& n : names) old_keys.put(n, Bytes(32, static_cast<std::uint8_t>(n.tag() + 1)));
  }
};

// Coffers 1, 2, 5 and 6 are live, so their keys are required; 3 is being removed and 4 is retired,
// so theirs are optional. Coffers without a node id, such as 2, list no node key.
TEST(ListDeviceSecrets, FollowsEveryKindOfRowInOrder) {
  Fixture f;
  f.device(true);
  f.owned(1, true, 100);
  f.owned(2, false, 200);
  f.owned(3, true, 300);
  ASSERT_TRUE(f.state->set_removing(id_of(3)));
  f.owned(4, true, 400);
  f.owned(5, true, 500);
  store::OwnedCoffer replacement;
  replacement.coffer_id = id_of(6);
  replacement.name = "Coffer 6";
  replacement.root_path = f.dir / "Coffer 6";
  replacement.cipher = 1;
  replacement.created_at_ms = 600;
  replacement.node_id = id_of(106).bytes();
  // Coffer 4 gives way to 6 in one call: the keys of 4 move to the optional list, while those of 6
  // become required.
  auto retired = f.state->retire_and_replace_coffer(id_of(4), replacement, 1234);
  ASSERT_TRUE(retired) << retired.error().message();
  f.joined(7, store::CofferKind::App, 10);
  f.joined(8, store::CofferKind::Cli, 20);
  f.joined(9, store::CofferKind::App, 30);
  ASSERT_TRUE(f.state->update_joined_coffer(id_of(9), {store::JoinedChange::Forget{}}));
  ASSERT_TRUE(f.state->add_waiting_link(id_of(10), 40));
  // Takes the database's true answer, which holds coffer 9, as the base for the altered list.
  // Coffer 8 is then added although it is still listed as received.
  f.state->forgetting = f.state->FaultyStateStore::list_forgetting_joined_coffers().value();
  store::JoinedCoffer twice;
  twice.coffer_id = id_of(8);  // its ticket is optional already
  f.state->forgetting->push_back(twice);

  auto listed = list_device_secrets(*f.state);
  ASSERT_TRUE(listed) << listed.error().message();
  // Received coffer 7 is of kind App, so its ticket is required. The link waiting for coffer 10
  // requires a ticket too, but brings no reader key.
  const Names required{
      SecretName::node_key(),
      SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1)), SecretName::coffer_node_key(id_of(1)),
      SecretName::signing_key(id_of(2)), SecretName::coffer_key(id_of(2)),
      SecretName::signing_key(id_of(5)), SecretName::coffer_key(id_of(5)), SecretName::coffer_node_key(id_of(5)),
      SecretName::signing_key(id_of(6)), SecretName::coffer_key(id_of(6)), SecretName::coffer_node_key(id_of(6)),
      SecretName::ticket(id_of(7)),
      SecretName::ticket(id_of(10)),
  };
  // The ticket of 8 is optional because its kind is Cli, that of 9 because it is being forgotten.
  // Coffer 8 comes from two listings yet appears once, at its first place.
  const Names optional{
      SecretName::signing_key(id_of(3)), SecretName::coffer_key(id_of(3)), SecretName::coffer_node_key(id_of(3)),
      SecretName::signing_key(id_of(4)), SecretName::coffer_key(id_of(4)), SecretName::coffer_node_key(id_of(4)),
      SecretName::reader_key(id_of(7)),
      SecretName::ticket(id_of(8)), SecretName::reader_key(id_of(8)),
      SecretName::ticket(id_of(9)), SecretName::reader_key(id_of(9)),
  };
  // Comparing whole vectors checks the order and the absence of duplicates as well as the names.
  EXPECT_EQ(listed->required, required);
  EXPECT_EQ(listed->optional, optional);
}

TEST(MoveDeviceKeys, OfAnEmptyDeviceWritesNothingAndStillRecordsTheMove) {
  Fixture f;
  f.device(false);
  auto listed = list_device_secrets(*f.state);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->required.empty() && listed->optional.empty());
  auto moved = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 0u);
  // The new backend and the mark are recorded even with nothing to copy; otherwise a device
  // without secrets would stay on the old backend.
  EXPECT_EQ(f.state->get_device().value()->secret_backend.kind, SecretBackend::Kind::ProtectedKeychain);
  EXPECT_TRUE(f.state->get_old_keys_left().value());
}

TEST(MoveDeviceKeys, CopiesReadsBackAndLeavesTheOldStoreAlone) {
  Fixture f;
  f.device(false);
  f.owned(1, true, 100);
  f.owned(2, true, 200);
  ASSERT_TRUE(f.state->set_removing(id_of(2)));  // its keys are already gone: skipped
  // Coffer 2 has no entry here. Its secrets are optional while it is being removed, so their
  // absence must not stop the move.
  f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1)),
              SecretName::coffer_node_key(id_of(1))});
  // One secret is there already with the same value: not written again.
  f.new_keys.put(SecretName::signing_key(id_of(1)), *f.old_keys.peek(SecretName::signing_key(id_of(1))));

  auto moved = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_TRUE(moved) << moved.error().message();
  // Coffer 1 has three secrets and one is already in the new store, so the result counts two
  // writes, not three secrets.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(f.new_keys.credentials->size(), 3u);
  EXPECT_EQ(f.old_keys.credentials->size(), 3u);
  // Both counts are unsigned, so a sum of zero means that neither a write nor a delete reached the
  // old store.
  EXPECT_EQ(f.old_keys.credentials->calls(Op::Set) + f.old_keys.credentials->calls(Op::Delete), 0u);

  // A second run finds everything moved.
  EXPECT_EQ(move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store).value(), 0u);
}

// In both halves the trouble sits with coffer 2, listed after coffer 1. A move that wrote while it
// examined would already have copied coffer 1's keys by then, which the count of Set calls would
// show.
TEST(MoveDeviceKeys, StopsBeforeAnyWriteWhenASecretIsMissingOrDiffers) {
  {
    Fixture f;
    f.device(false);
    f.owned(1, true, 100);
    f.owned(2, true, 200);
    // Holds both coffers' secrets except the coffer key of 2, which is required because that
    // coffer is live.
    f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1)),
                SecretName::coffer_node_key(id_of(1)), SecretName::signing_key(id_of(2)),
                SecretName::coffer_node_key(id_of(2))});
    auto r = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the key " + SecretName::coffer_key(id_of(2)).entry_name() + " is not where it should be; nothing was moved");
    EXPECT_EQ(f.new_keys.credentials->calls(Op::Set), 0u);
    // The move is recorded last, so a refusal leaves no mark behind and a later drop has nothing
    // to do.
    EXPECT_FALSE(f.state->get_old_keys_left().value());
  }
  {
    Fixture f;
    f.device(false);
    f.owned(1, false, 100);
    f.owned(2, false, 200);
    f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1)), SecretName::signing_key(id_of(2)),
                SecretName::coffer_key(id_of(2))});
    // An entry with another value is a conflict, not something to overwrite: the move cannot tell
    // which of the two values is wanted.
    f.new_keys.put(SecretName::coffer_key(id_of(2)), Bytes(32, 0x99));
    auto r = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the key " + SecretName::coffer_key(id_of(2)).entry_name() +
                                       " is already in the new store with another value; nothing was moved");
    EXPECT_EQ(f.new_keys.credentials->calls(Op::Set), 0u);
  }
}

TEST(MoveDeviceKeys, ReportsAStoreThatDoesNotKeepWhatItIsGiven) {
  Fixture f;
  f.device(false);
  f.owned(1, false, 100);
  f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1))});
  // The store accepts the write but does not hold it, so set succeeds and reading back is what
  // reveals the loss.
  f.new_keys.credentials->drop_writes(true);
  auto r = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_FALSE(r);
  // The signing key is named because it is the first secret listed for the coffer: the move stops
  // at the first one that fails to read back.
  EXPECT_EQ(r.error().debug(), "NotKept(\"" + SecretName::signing_key(id_of(1)).entry_name() + "\")");
  EXPECT_FALSE(f.state->get_old_keys_left().value());
}

// Fails the move at three points: reading a secret, listing the rows and recording the result. The
// first surfaces as Secret, the other two as Store, since both of those come from the state
// database.
TEST(MoveDeviceKeys, CarriesStoreAndDatabaseErrorsUnchanged) {
  Fixture f;
  f.device(false);
  f.owned(1, false, 100);
  f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1))});
  f.old_keys.credentials->fail_next(Op::Get, {CredentialErrorKind::NoStorageAccess, "locked"});
  auto secret = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is<KeyMoveError::Secret>());
  EXPECT_EQ(secret.error().message(), "access to the test store was denied or it is locked: locked");

  f.state->fail("list_owned_coffers", FaultyStateStore::busy(), 1);
  auto listing = move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is<KeyMoveError::Store>());
  EXPECT_EQ(listing.error().message(), FaultyStateStore::busy().message());

  // This call gets through listing and copying before it fails, so the new store may hold the
  // copies while the move is still unrecorded. Running it again then skips what is already there.
  f.state->fail("use_protected_keychain", FaultyStateStore::busy(), 1);
  EXPECT_TRUE(move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store).error().is<KeyMoveError::Store>());
}

TEST(DropOldKeyCopies, DeletesOnlyOnceEveryRequiredSecretIsInTheNewStore) {
  Fixture f;
  f.device(false);
  f.owned(1, false, 100);
  f.owned(2, true, 200);
  ASSERT_TRUE(f.state->set_removing(id_of(2)));
  // Coffer 2 is being removed and has just its signing key left, so the old store holds two
  // required secrets and one optional one.
  const Names names{SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1)),
                    SecretName::signing_key(id_of(2))};
  f.keep_old(names);

  // Nothing moved yet: nothing to drop.
  ASSERT_TRUE(drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store));
  // The drop succeeds although the new store lacks the required secrets, which shows that the mark
  // is looked at first. The other order would report Missing here.
  EXPECT_EQ(f.old_keys.credentials->calls(Op::Delete), 0u);

  ASSERT_TRUE(move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store));
  // A required secret went missing from the new store since: nothing is deleted.
  f.new_keys.credentials->delete_credential(testing::MemoryKeyStore::id(SecretName::coffer_key(id_of(1))));
  auto refused = drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<KeyMoveError::Missing>());
  // The required secrets are checked before the first delete. Otherwise the old copy of the lost
  // coffer key, now the last one, could be gone too.
  EXPECT_EQ(f.old_keys.credentials->size(), 3u);
  EXPECT_TRUE(f.state->get_old_keys_left().value());

  // Moving again copies the lost coffer key from the old store, which still has it, and so makes
  // the drop possible.
  ASSERT_TRUE(move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store));
  ASSERT_TRUE(drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store));
  EXPECT_EQ(f.old_keys.credentials->size(), 0u);  // required and optional
  EXPECT_EQ(f.new_keys.credentials->size(), 3u);
  EXPECT_FALSE(f.state->get_old_keys_left().value());
  // Again: the mark is cleared, nothing happens.
  const auto deletes = f.old_keys.credentials->calls(Op::Delete);
  // Deleting an absent entry succeeds, so success alone would not show that the drop did nothing;
  // the unchanged count of Delete calls does.
  ASSERT_TRUE(drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store));
  EXPECT_EQ(f.old_keys.credentials->calls(Op::Delete), deletes);
}

TEST(DropOldKeyCopies, AFailedDeleteStopsWithTheMarkStillSet) {
  Fixture f;
  f.device(false);
  f.owned(1, false, 100);
  f.keep_old({SecretName::signing_key(id_of(1)), SecretName::coffer_key(id_of(1))});
  ASSERT_TRUE(move_device_keys(*f.state, *f.old_keys.store, *f.new_keys.store));
  // The armed failure is used up by the first delete, so the repeated drop below meets a working
  // store.
  f.old_keys.credentials->fail_next(Op::Delete, {CredentialErrorKind::Other, ""});
  auto r = drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<KeyMoveError::Secret>());
  // The mark is cleared after the deletes. Clearing it earlier would make the next drop return at
  // once and leave old copies behind.
  EXPECT_TRUE(f.state->get_old_keys_left().value());
  ASSERT_TRUE(drop_old_key_copies(*f.state, *f.old_keys.store, *f.new_keys.store));  // repeated safely
  EXPECT_EQ(f.old_keys.credentials->size(), 0u);
}

}  // namespace
}  // namespace lumbrel_core::keys::key_move_test

/*
 * Tests device set-up and key loading against a real state database in a temporary folder, with
 * in-memory secrets and a fake clock. Most tests build a Fixture, store keys or plant a failure,
 * then call the function and check both the error and what was left behind. Call counters on the
 * two fakes show that a refusal wrote nothing. Several tests compare whole messages, so rewording
 * an error means changing them here too.
 */
#include "lumbrel-core/keys/device_setup.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::keys::device_setup_test {
namespace {

using lumbrel_core::testing::store_faults::FaultyStateStore;
using platform::crypto::Ed25519SigningKey;
using platform::secrets::CredentialErrorKind;
using Op = platform::secrets::MemoryCredentialStore::Op;
using K = SecretBackend::Kind;

// keys.store is the key store the code under test sees. keys.credentials is the layer beneath it,
// where tests count calls, delete entries and plant failures.
struct Fixture {
  // Must come before data, which is built from it. Members are destroyed in reverse order, so the
  // folder goes only after the fixture has released its database.
  platform::fs::testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::shared_ptr<FaultyStateStore> state;
  testing::MemoryKeyStore keys;
  disk::testing::FakeClock clock{1'700'000'000'123};

  Fixture() {
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) ADD_FAILURE() << opened.error().message();
    // The wrapper passes calls on to the real database, but counts them and can make a named one
    // fail.
    state = std::make_shared<FaultyStateStore>(*opened);
  }

  std::expected<void, SetupError> set_up(const SecretBackend& backend) {
    return set_up_device(*state, data, *keys.store, backend, clock);
  }

  // An owned coffer with its three keys stored; its node key is its own
  // (`own_node_key`) or the device's.
  store::OwnedCoffer coffer(const std::string& name, bool own_node_key = true) {
    const auto signing = Ed25519SigningKey::generate();
    store::OwnedCoffer row;
    // The coffer id is the public half of the signing key, which lets a test check a loaded
    // signing key against the id alone.
    row.coffer_id = CofferId(signing.public_key());
    row.name = name;
    row.root_path = dir / name;
    row.cipher = 1;
    keys.put(SecretName::signing_key(row.coffer_id), signing.seed().bytes());
    // A fixed pattern of 32 bytes will do, since load_node_key checks nothing but the length of
    // the coffer key.
    keys.put(SecretName::coffer_key(row.coffer_id), std::vector<std::uint8_t>(32, 7));
    // Without this block node_id stays empty, and that sends load_node_key to the device row.
    if (own_node_key) {
      const auto node = Ed25519SigningKey::generate();
      row.node_id = node.public_key();
      keys.put(SecretName::coffer_node_key(row.coffer_id), node.seed().bytes());
    }
    return row;
  }
};

// The first set-up must store the backend and the time but no node id. The second must succeed
// through the existing row.
TEST(SetUpDevice, RecordsTheBackendOnceAndNeverWritesAgain) {
  Fixture f;
  ASSERT_TRUE(f.set_up(this_system_backend()));
  auto device = f.state->get_device().value();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->secret_backend.kind, K::SecretService);
  EXPECT_FALSE(device->node_id);
  EXPECT_EQ(device->created_at_ms, 1'700'000'000'123u);
  EXPECT_EQ(f.keys.credentials->size(), 0u);  // no key is made during set-up

  // Moving the clock on makes a second write visible: a rewritten row would show 1'800'000'000'000
  // instead of the first time.
  f.clock.set(1'800'000'000'000);
  ASSERT_TRUE(f.set_up(this_system_backend()));
  EXPECT_EQ(f.state->calls("insert_device"), 1);
  EXPECT_EQ(f.state->get_device().value()->created_at_ms, 1'700'000'000'123u);
}

// Only the recorded path is compared, so the key file need not exist. A trailing slash or
// backslashes still name the same file, while another file name is refused.
TEST(SetUpDevice, KeyFilePathsCompareByComponents) {
  Fixture f;
  ASSERT_TRUE(f.set_up(SecretBackend::key_file("/home/ann/keys/lumbrel.keys")));
  EXPECT_TRUE(f.set_up(SecretBackend::key_file("/home/ann/keys/lumbrel.keys/")));
  EXPECT_TRUE(f.set_up(SecretBackend::key_file("\\home\\ann\\keys\\lumbrel.keys")));
  auto other = f.set_up(SecretBackend::key_file("/home/ann/other.keys"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<SetupError::OtherSecretStore>());
}

// set_up_device does not open the backend it records, so a Windows store can be recorded on this
// system. The one insert_device call counted at the end belongs to the first set-up; the refused
// one added none.
TEST(SetUpDevice, RefusesAnotherSecretStoreThanTheRecordedOne) {
  Fixture f;
  ASSERT_TRUE(f.set_up({K::CredentialManager, {}}));
  auto r = f.set_up(this_system_backend());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this device keeps its keys in the Windows Credential Manager, but this program uses the Secret "
            "Service; keys made here would be where the database does not look for them. Use the program that "
            "uses the Windows Credential Manager.");
  EXPECT_EQ(f.state->calls("insert_device"), 1);
}

// A node key without a device row stands for a lost or replaced database. The last two checks
// cover both sides of the refusal: no row was written, and the old key is still there.
TEST(SetUpDevice, RefusesANewDatabaseBesideAnOldNodeKey) {
  Fixture f;
  f.keys.put(SecretName::node_key(), std::vector<std::uint8_t>(32, 1));
  auto r = f.set_up(this_system_backend());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the test store already holds a Lumbrel node key, but the database at " +
                (f.data / "state.sqlite").string() +
                " is new. Restore the database or remove the old key yourself; Lumbrel will not overwrite it.");
  EXPECT_FALSE(f.state->get_device().value());
  EXPECT_TRUE(f.keys.peek(SecretName::node_key()));
}

// The failures come in the order set_up_device meets them: reading the row, reading the node key,
// inserting the row. Each block has its own fixture, so a planted failure or a call count cannot
// carry over.
TEST(SetUpDevice, PassesStoreAndSecretFailuresOnWithoutWriting) {
  {
    Fixture f;
    f.state->fail("get_device", FaultyStateStore::busy());
    auto r = f.set_up(this_system_backend());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<SetupError::Store>());
    EXPECT_EQ(f.state->calls("insert_device"), 0);
  }
  {
    Fixture f;
    // A denied read must not pass for "no node key". Otherwise a row would be written while an old
    // key might still be in the locked store.
    f.keys.credentials->fail_next(Op::Get, {CredentialErrorKind::NoStorageAccess, "locked"});
    auto r = f.set_up(this_system_backend());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "access to the test store was denied or it is locked: locked");
    EXPECT_EQ(f.state->calls("insert_device"), 0);
  }
  {
    Fixture f;
    f.state->fail("insert_device", FaultyStateStore::busy());
    EXPECT_TRUE(f.set_up(this_system_backend()).error().is<SetupError::Store>());
  }
}

TEST(ReadSecretKey32, TakesExactly32Bytes) {
  Fixture f;
  const SecretName name = SecretName::node_key();
  auto missing = read_secret_key32(*f.keys.store, name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the key node-key is missing from the test store. It was created earlier and is needed by tickets you "
            "already shared; Lumbrel will not replace it. Restore it (e.g. unlock or restore your keyring) and try "
            "again.");
  // One byte short, one byte long, and empty. The empty entry shows that presence is judged by the
  // entry and not by its size.
  for (const std::size_t n : {31u, 33u, 0u}) {
    f.keys.put(name, std::vector<std::uint8_t>(n, 1));
    auto damaged = read_secret_key32(*f.keys.store, name);
    ASSERT_FALSE(damaged) << n;
    EXPECT_EQ(damaged.error().message(), "the key node-key in the test store is damaged") << n;
  }
  f.keys.put(name, std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(read_secret_key32(*f.keys.store, name).value(), *SecretKey32::from_slice(std::vector<std::uint8_t>(32, 1)));
  // Planted after the successful read, so it hits the next Get. A good key is still stored, which
  // shows that the error comes from the store and not from the key.
  f.keys.credentials->fail_next(Op::Get, {CredentialErrorKind::Other, ""});
  EXPECT_TRUE(read_secret_key32(*f.keys.store, name).error().is<SetupError::Secret>());
}

// Different keys are stored under the three names, so a mix-up between fields would fail one of
// the comparisons.
TEST(LoadNodeKey, LoadsTheThreeKeysOfACofferWithItsOwnNodeKey) {
  Fixture f;
  const store::OwnedCoffer row = f.coffer("Photos");
  auto keys = load_node_key(*f.state, *f.keys.store, row);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->coffer, row);
  EXPECT_EQ(CofferId(platform::crypto::ed25519_public_key(keys->signing_key)), row.coffer_id);
  EXPECT_EQ(keys->coffer_key, *SecretKey32::from_slice(std::vector<std::uint8_t>(32, 7)));
  EXPECT_EQ(platform::crypto::ed25519_public_key(keys->node_key), *row.node_id);
  // The coffer has its own node id, so the device row must not be consulted. No row exists here,
  // and loading still works.
  EXPECT_EQ(f.state->calls("get_device"), 0);
}

TEST(LoadNodeKey, UsesTheDeviceNodeKeyForOlderCoffers) {
  Fixture f;
  const auto device_key = Ed25519SigningKey::generate();
  // The row is inserted directly because set_up_device leaves node_id empty, and this case needs a
  // device with a recorded id.
  store::Device device;
  device.node_id = device_key.public_key();
  ASSERT_TRUE(f.state->insert_device(device));
  f.keys.put(SecretName::node_key(), device_key.seed().bytes());
  auto keys = load_node_key(*f.state, *f.keys.store, f.coffer("Old", false));
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->node_key, device_key.seed());
}

// Goes through three states: no device row, a row without a node id, and a database that cannot be
// read. The first two mean the same to the caller. The third must stay a Store error, since a busy
// database says nothing about what is recorded.
TEST(LoadNodeKey, RefusesAnOlderCofferWithoutADeviceNodeKey) {
  Fixture f;
  const store::OwnedCoffer row = f.coffer("Old", false);
  auto no_row = load_node_key(*f.state, *f.keys.store, row);
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().message(),
            "the coffer \u201cOld\u201d uses this device's network key, but the database records none; the database is "
            "inconsistent");
  ASSERT_TRUE(f.set_up(this_system_backend()));  // a row without node id
  EXPECT_TRUE(load_node_key(*f.state, *f.keys.store, row).error().is<SetupError::NoDeviceNodeKey>());
  f.state->fail("get_device", FaultyStateStore::busy());
  EXPECT_TRUE(load_node_key(*f.state, *f.keys.store, row).error().is<SetupError::Store>());
}

TEST(LoadNodeKey, RefusesANodeKeyThatDiffersInAnyByte) {
  Fixture f;
  const store::OwnedCoffer row = f.coffer("Photos");
  for (const std::size_t byte : {0u, 17u, 31u}) {
    store::OwnedCoffer changed = row;
    (*changed.node_id)[byte] ^= 0x01;
    auto r = load_node_key(*f.state, *f.keys.store, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the network key of the coffer \u201cPhotos\u201d is not the one recorded for it; Lumbrel will not use it "
              "(its links name another). Restore the right key.");
  }
}

TEST(LoadNodeKey, ReportsTheFirstMissingKeyInReadingOrder) {
  Fixture f;
  const store::OwnedCoffer row = f.coffer("Photos");
  const auto entry = [&](const SecretName& n) { return n.entry_name(); };
  // Two keys go missing at once. The coffer key is read second and the node key third, so the
  // error must name the coffer key.
  f.keys.credentials->delete_credential(testing::MemoryKeyStore::id(SecretName::coffer_key(row.coffer_id)));
  f.keys.credentials->delete_credential(testing::MemoryKeyStore::id(SecretName::coffer_node_key(row.coffer_id)));
  auto r = load_node_key(*f.state, *f.keys.store, row);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<SetupError::KeyMissing>());
  EXPECT_EQ(r.error().get_if<SetupError::KeyMissing>()->name, entry(SecretName::coffer_key(row.coffer_id)));

  // Now all three are gone, and the signing key is named because it is read first.
  f.keys.credentials->delete_credential(testing::MemoryKeyStore::id(SecretName::signing_key(row.coffer_id)));
  EXPECT_EQ(load_node_key(*f.state, *f.keys.store, row).error().get_if<SetupError::KeyMissing>()->name,
            entry(SecretName::signing_key(row.coffer_id)));

  // A fresh coffer has its signing and coffer keys intact, so reading gets as far as the node key.
  // Its 33 bytes fail the length check before any comparison with the recorded id.
  const store::OwnedCoffer other = f.coffer("Other");
  f.keys.put(SecretName::coffer_node_key(other.coffer_id), std::vector<std::uint8_t>(33, 0));
  EXPECT_TRUE(load_node_key(*f.state, *f.keys.store, other).error().is<SetupError::KeyDamaged>());
  // The fixture's put is not counted as a Set, so this counts only writes made by the code under
  // test.
  EXPECT_EQ(f.keys.credentials->calls(Op::Set), 0u);  // loading never writes
}

}  // namespace
}  // namespace lumbrel_core::keys::device_setup_test

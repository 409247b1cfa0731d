/*
 * Checks the device row and the settings row through the store's public calls, comparing whole
 * structs and exact error messages. Each test opens its own `StoreFixture`, because a device row
 * can be inserted once per store and cannot be replaced. Rows that the store would refuse to write
 * are put in by SQL on a second, raw connection and then read through the store. The messages are
 * part of what is checked, so a reworded error needs its text changed here too.
 */
#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/testing.hpp"

namespace lumbrel_core::store::sqlite {
namespace {

using namespace testing;
using errors::StoreError;

// Uses the key-file backend because it is the one that also fills `key_file_path`, so a round trip
// covers that column as well.
Device key_file_device() {
  Device d;
  d.secret_backend = SecretBackend::key_file("/home/u/keys.bin");
  d.created_at_ms = 1'700'000'000'000;
  return d;
}

TEST(DeviceRow, IsInsertedOnceAndReadBack) {
  StoreFixture f;
  EXPECT_EQ(f.store->get_device().value(), std::nullopt);
  ASSERT_TRUE(f.store->insert_device(key_file_device()));
  EXPECT_EQ(f.store->get_device().value(), key_file_device());
  // Differs from the stored device in node id, backend and time, so the last check would show any
  // column that the refused insert had touched.
  Device other;
  other.node_id = bytes32(7);
  auto again = f.store->insert_device(other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this device is already set up; its keys are never replaced");
  EXPECT_EQ(f.store->get_device().value(), key_file_device());
}

TEST(DeviceRow, RefusesValuesItCannotStore) {
  StoreFixture f;
  Device d;
  // This is 2^63, one more than the largest signed 64-bit integer; the value tried next is that
  // largest one and must be stored unchanged.
  d.created_at_ms = 9'223'372'036'854'775'808ULL;
  EXPECT_EQ(f.store->insert_device(d).error().message(), "time 9223372036854775808 ms is too large to store");
  d.created_at_ms = 9'223'372'036'854'775'807ULL;
  d.node_id = bytes32(1);
  ASSERT_TRUE(f.store->insert_device(d));
  EXPECT_EQ(f.store->get_device().value()->created_at_ms, 9'223'372'036'854'775'807ULL);

  StoreFixture g;
  auto bad = key_file_device();
  // The byte 0xff occurs in no valid UTF-8 text, so the path cannot be kept as text and the insert
  // must fail instead of storing an altered path.
  bad.secret_backend.key_file_path = std::string("/keys/\xff");
  EXPECT_TRUE(g.store->insert_device(bad).error().is<StoreError::NonUtf8Path>());
}

// Each row breaks one rule of `get_device`: an unknown backend, a key file without its path, a
// node id of 2 bytes instead of 32, and a negative time.
TEST(DeviceRow, ReadingInvalidRowsGivesCorrupt) {
  const struct {
    const char* insert;
    const char* text;
  } cases[] = {
      {"INSERT INTO device (id, secret_backend, key_file_path, created_at_ms) VALUES (1, 'floppy', NULL, 1)",
       "secret_backend floppy"},
      {"INSERT INTO device (id, secret_backend, key_file_path, created_at_ms) VALUES (1, 'key-file', NULL, 1)",
       "secret_backend key-file"},
      {"INSERT INTO device (id, node_id, secret_backend, created_at_ms) VALUES (1, x'0102', 'keychain', 1)",
       "node_id is not 32 bytes"},
      {"INSERT INTO device (id, secret_backend, created_at_ms) VALUES (1, 'keychain', -5)",
       "negative created_at_ms"},
  };
  for (const auto& c : cases) {
    // A fresh store per case, since each insert uses id 1.
    StoreFixture f;
    auto raw = f.raw(false);
    exec(raw, c.insert);
    auto got = f.store->get_device();
    ASSERT_FALSE(got) << c.insert;
    EXPECT_EQ(got.error().message(), std::string("the database contains invalid data: ") + c.text);
  }
}

TEST(DeviceRow, ReceiverNameFollowsTheRuleAndNeedsADevice) {
  StoreFixture f;
  EXPECT_EQ(f.store->set_receiver_name("Ana").error().message(), "inconsistent data: this device is not set up yet");
  ASSERT_TRUE(f.store->insert_device(key_file_device()));
  EXPECT_EQ(f.store->get_receiver_name().value(), std::nullopt);
  ASSERT_TRUE(f.store->set_receiver_name("Ana's laptop"));
  // In turn: one character over the limit of 40, only spaces, empty, a zero-width space (U+200B,
  // bytes e2 80 8b) between two letters, and a tab.
  for (const std::string& bad : {std::string(41, 'x'), std::string("   "), std::string(""),
                                std::string("a\xe2\x80\x8b" "b"), std::string("tab\there")}) {
    EXPECT_EQ(f.store->set_receiver_name(bad).error().message(),
              "inconsistent data: a name for senders is 1-40 characters, none invisible")
        << bad;
  }
  // Exactly 40 characters is still allowed, which together with the 41 above fixes the limit.
  ASSERT_TRUE(f.store->set_receiver_name(std::string(40, 'y')));
  EXPECT_EQ(f.store->get_receiver_name().value(), std::string(40, 'y'));
  ASSERT_TRUE(f.store->set_receiver_name(std::nullopt));
  EXPECT_EQ(f.store->get_receiver_name().value(), std::nullopt);
}

TEST(DeviceRow, KeychainMoveAndFlags) {
  StoreFixture f;
  // With no device row, the setter reports false and the flags read as false, without an error.
  EXPECT_FALSE(f.store->set_local_network_explained().value());
  EXPECT_FALSE(f.store->get_local_network_explained().value());
  EXPECT_FALSE(f.store->get_old_keys_left().value());
  EXPECT_EQ(f.store->use_protected_keychain(true).error().message(),
            "inconsistent data: the device's keys are not in the macOS keychain");

  Device d;
  d.secret_backend.kind = SecretBackend::Kind::CredentialManager;
  ASSERT_TRUE(f.store->insert_device(d));
  // The credential manager is not among the backends that the move accepts, and the next line
  // checks that the refused call left the backend alone.
  EXPECT_TRUE(f.store->use_protected_keychain(true).error().is<StoreError::Inconsistent>());
  EXPECT_EQ(f.store->get_device().value()->secret_backend.kind, SecretBackend::Kind::CredentialManager);
  EXPECT_TRUE(f.store->set_local_network_explained().value());
  // The second call changes no value but still matches the row, so it returns true again.
  EXPECT_TRUE(f.store->set_local_network_explained().value());
  EXPECT_TRUE(f.store->get_local_network_explained().value());

  StoreFixture g;
  d.secret_backend.kind = SecretBackend::Kind::Keychain;
  ASSERT_TRUE(g.store->insert_device(d));
  ASSERT_TRUE(g.store->use_protected_keychain(true));
  EXPECT_EQ(g.store->get_device().value()->secret_backend.kind, SecretBackend::Kind::ProtectedKeychain);
  EXPECT_TRUE(g.store->get_old_keys_left().value());
  // The device is already on the protected keychain here; the call must still succeed and clear
  // the flag.
  ASSERT_TRUE(g.store->use_protected_keychain(false));
  EXPECT_FALSE(g.store->get_old_keys_left().value());
}

TEST(SettingsRow, DefaultsUntilWrittenThenWhatWasWritten) {
  StoreFixture f;
  EXPECT_EQ(f.store->get_settings().value(), (Settings{true, false, false, {}, false}));
  // The first write inserts the row and the later ones update it, so both halves of the upsert are
  // run.
  ASSERT_TRUE(f.store->put_settings({false, false, false, {}, false}));
  EXPECT_EQ(f.store->get_settings().value(), (Settings{false, false, false, {}, false}));
  ASSERT_TRUE(f.store->put_settings({true, true, true, {}, false}));
  EXPECT_EQ(f.store->get_settings().value(), (Settings{true, true, true, {}, false}));
  // The relay list keeps its order; relays off is kept beside it.
  const Settings relays{true, true, true, {"https://b.example:8443/?pin=00", "https://a.example/"}, true};
  ASSERT_TRUE(f.store->put_settings(relays));
  EXPECT_EQ(f.store->get_settings().value(), relays);
  // Going from two relays to one shows that the list is replaced, not added to, and that
  // `relays_off` can go back to false.
  ASSERT_TRUE(f.store->put_settings({true, true, true, {"https://one.example/"}, false}));
  EXPECT_EQ(f.store->get_settings().value(), (Settings{true, true, true, {"https://one.example/"}, false}));
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite

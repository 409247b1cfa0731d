// Runs against a real Secret Service; started by testing/with_keyring.sh.
#include "platform/secrets/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>

namespace platform::secrets {
namespace {

// Skipping in SetUp keeps the test body from running, so without the variable no test writes to or
// locks the keyring of the user's own session. The store object is new for each test, but items
// and the lock state live in the service and carry over.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("LUMBREL_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs a private keyring: run through platform/secrets/testing/with_keyring.sh";
    }
  }
  SecretServiceStore store;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(SecretServiceStoreTest, KeepsBinarySecretsUntilDeleted) {
  const CredentialId id{"lumbrel", "coffer/00ff/coffer-key"};
  std::vector<std::uint8_t> secret(32);
  // The cast keeps the low eight bits, so values wrap: index 4 gives 148 and index 7 gives 259 -
  // 256 = 3. Bytes above 127 and a zero in the middle would expose any handling as text or as a C
  // string.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37);
  secret[5] = 0;  // binary, not text

  // Needs a keyring that does not hold this item yet.
  ASSERT_EQ(store.get_secret(id).error().kind, CredentialErrorKind::NoEntry);
  ASSERT_TRUE(store.set_secret(id, secret));
  auto got = store.get_secret(id);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), got->bytes().begin(), got->bytes().end()));

  // Overwriting keeps one item.
  ASSERT_TRUE(store.set_secret(id, bytes_of("second")));
  // "second" has 6 bytes, so neither the old 32 nor a mix of both was read.
  EXPECT_EQ(store.get_secret(id)->size(), 6u);

  // Another user name is another entry.
  const CredentialId other{"lumbrel", "node-key"};
  EXPECT_EQ(store.get_secret(other).error().kind, CredentialErrorKind::NoEntry);

  ASSERT_TRUE(store.delete_credential(id));
  EXPECT_EQ(store.get_secret(id).error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(store.delete_credential(id).error().kind, CredentialErrorKind::NoEntry);
}

// Locks the default collection (as a screen lock or a logout would).
void lock_default_collection() {
  // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list does not own the collection: g_list_free releases just the nodes, and the reference
  // is dropped separately.
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST_F(SecretServiceStoreTest, ALockedKeyringIsNeverTakenForAnEmptyOne) {
  const CredentialId id{"lumbrel", "node-key"};
  // Stored before locking, so that NoEntry would be a false answer below.
  ASSERT_TRUE(store.set_secret(id, bytes_of("kept")));
  lock_default_collection();  // nobody can answer the unlock prompt here

  const auto get = store.get_secret(id);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind, CredentialErrorKind::NoStorageAccess);
  const auto del = store.delete_credential(id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, CredentialErrorKind::NoStorageAccess);
  // Unlike get and delete, set does not search for items first; this kind comes from classify
  // translating the library's error.
  const auto set = store.set_secret({"lumbrel", "other"}, bytes_of("x"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, CredentialErrorKind::NoStorageAccess);
}

// The names are checked before the service is contacted, so this holds even with the keyring left
// locked.
TEST_F(SecretServiceStoreTest, RefusesEmptyNames) {
  EXPECT_EQ(store.get_secret({"lumbrel", ""}).error().kind, CredentialErrorKind::Invalid);
}

}  // namespace
}  // namespace platform::secrets

// The key store over a real Secret Service; started by
// platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumbrel-core/keys/credential_key_store.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "lumbrel-core/keys/self_test.hpp"

namespace lumbrel_core::keys {
namespace {

TEST(SecretServiceKeyStore, PassesTheSelfTestAndKeepsReaderKeys) {
  // Needs the variable to be present, whatever its value; an empty one counts as set.
  if (std::getenv("LUMBREL_TEST_KEYRING") == nullptr) {
    GTEST_SKIP() << "needs a private keyring: run through platform/secrets/testing/with_keyring.sh";
  }
  auto store = open_key_store(this_system_backend());
  ASSERT_TRUE(store);
  const KeyStore& ks = **store;
  auto tested = self_test_key_store(ks);
  ASSERT_TRUE(tested) << tested.error().message();

  CofferId::Bytes b;
  b.fill(0x5a);
  const CofferId id(b);
  auto made = ensure_reader_key(ks, id);
  ASSERT_TRUE(made) << made.error().message();
  // The second call must find the stored key: a freshly made one would have another public key.
  auto again = ensure_reader_key(ks, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), made->public_key());
  // The service keeps entries beyond this process, and the id is fixed, so a key left here would
  // be found by the next run on the same keyring.
  ASSERT_TRUE(ks.delete_(SecretName::reader_key(id)));
  EXPECT_EQ(ks.get(SecretName::reader_key(id)).value(), std::nullopt);
}

}  // namespace
}  // namespace lumbrel_core::keys

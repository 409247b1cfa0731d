/*
 * Checks the order and error rules of `MovedKeysStore::delete_` over two in-memory stores, each
 * behind a scripted store that can fail the delete of a chosen name. `moved` owns the scripted
 * stores; the raw pointers are kept to set up failures, and the memory stores show what is left.
 */
#include "app/keys/keys.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/coffer_life/testing/scripted_key_store.hpp"
#include "lumbrel-core/keys/testing/memory_key_store.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::keys {
namespace {

using lumbrel_core::coffer_life::testing::ScriptedKeyStore;
using lumbrel_core::keys::SecretName;
using lumbrel_core::keys::testing::MemoryKeyStore;

TEST(MovedKeysStore, ADeleteReachesBothStoresAndOnlyThePrimaryCanFailIt) {
  MemoryKeyStore primary_mem;
  MemoryKeyStore old_mem;
  auto* primary = new ScriptedKeyStore(*primary_mem.store);
  auto* old = new ScriptedKeyStore(*old_mem.store);
  MovedKeysStore moved{std::unique_ptr<KeyStore>(primary), std::unique_ptr<KeyStore>(old)};
  const std::array<std::uint8_t, 32> bytes{7};
  const auto a = SecretName::node_key();
  const auto b = SecretName::signing_key(lumbrel_core::base::CofferId::from_hex(std::string(64, 'b')).value());
  for (const auto& n : {a, b}) {
    primary_mem.put(n, bytes);
    old_mem.put(n, bytes);
  }

  platform::log::testing::CaptureLog log("warn");
  // Only the old store fails for `a`, so the delete succeeds and leaves one warning.
  old->fail_delete_of(a);
  EXPECT_TRUE(moved.delete_(a));
  EXPECT_FALSE(primary_mem.peek(a));
  EXPECT_TRUE(old_mem.peek(a));
  EXPECT_EQ(log.count("an old copy of a deleted key stays in the login keychain"), 1u);

  primary->fail_delete_of(b);
  EXPECT_FALSE(moved.delete_(b));
  // Still there because the primary's failure returned before the old store was asked.
  EXPECT_TRUE(old_mem.peek(b));
}

}  // namespace
}  // namespace lumbrel_app::keys

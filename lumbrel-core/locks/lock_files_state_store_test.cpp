// The share and node-key locks against the real state database, as sharing uses them.
#include <gtest/gtest.h>

#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::locks {
namespace {

using errors::LockError;
using errors::StoreError;

// The id is the Ed25519 public key of a random seed, so each call yields a different coffer and
// nothing depends on a fixed value.
CofferId new_coffer_id() {
  const auto seed_bytes = platform::crypto::random_array<32>();
  const platform::crypto::SecretKey32 seed{std::span<const std::uint8_t, 32>(seed_bytes)};
  return CofferId(platform::crypto::ed25519_public_key(seed));
}

// The root path is built from the id, so two coffers get different paths even under equal names.
// Nothing here creates that folder.
store::OwnedCoffer older_coffer(const CofferId& id, std::string name, std::uint64_t created_at_ms) {
  store::OwnedCoffer c;
  c.coffer_id = id;
  c.name = std::move(name);
  c.root_path = "/srv/" + id.to_hex();
  c.created_at_ms = created_at_ms;
  return c;  // no node id of its own: shares the device's network key
}

TEST(LocksWithStateStore, TwoOlderCoffersAreSharedOneAtATime) {
  platform::fs::testing::TempDir dir;
  auto opened = store::sqlite::open_state_database(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The first star unwraps the expected, the second the handle inside it. The reference is good
  // only while `opened` lives.
  store::StateStore& db = **opened;
  const CofferId first = new_coffer_id();
  const CofferId second = new_coffer_id();
  ASSERT_TRUE(db.insert_owned_coffer(older_coffer(first, "Holiday", 1000)));
  ASSERT_TRUE(db.insert_owned_coffer(older_coffer(second, "Taxes", 2000)));

  {
    auto held = take_share_lock(dir.path(), db, first);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_TRUE(held->node_key_lock.has_value());
    EXPECT_EQ(held->coffer.name, "Holiday");

    // The second coffer's own share lock is free at this point. What refuses it is the node-key
    // lock that `held` still keeps.
    auto refused = take_share_lock(dir.path(), db, second);
    ASSERT_FALSE(refused.has_value());
    const auto* in_use = refused.error().get_if<LockError::NodeKeyInUse>();
    ASSERT_NE(in_use, nullptr) << refused.error().debug();
    EXPECT_EQ(in_use->shared, "Holiday");

  }  // the first coffer's locks are dropped here
  // This passes only if the scope's end freed the node-key lock and the refused attempt left no
  // lock on the second coffer.
  EXPECT_TRUE(take_share_lock(dir.path(), db, second).has_value());
}

TEST(LocksWithStateStore, AnUnknownCofferIsCofferNotFound) {
  platform::fs::testing::TempDir dir;
  auto opened = store::sqlite::open_state_database(dir.path());
  ASSERT_TRUE(opened.has_value());
  // Nothing was inserted into this new database, so whatever id is asked for is unknown.
  auto r = take_share_lock(dir.path(), **opened, new_coffer_id());
  ASSERT_FALSE(r.has_value());
  // The store's own error travels inside LockError::Store, so the check goes through two layers.
  const auto* store_error = r.error().get_if<LockError::Store>();
  ASSERT_NE(store_error, nullptr);
  EXPECT_TRUE(store_error->error.is<StoreError::CofferNotFound>());
}

}  // namespace
}  // namespace lumbrel_core::locks

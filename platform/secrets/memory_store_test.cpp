/*
 * Exercises the in-memory store's ordinary cycle, its injected failures and its modes that report
 * success without acting. Each test builds its own store, and compares what the calls answer with
 * what peek, size and calls show of the state behind them.
 */
#include "platform/secrets/memory_store.hpp"

#include <gtest/gtest.h>

namespace platform::secrets {
namespace {

using Op = MemoryCredentialStore::Op;

const CredentialId id{"lumbrel", "node-key"};
const std::vector<std::uint8_t> value{1, 2, 3};

TEST(MemoryCredentialStore, KeepsAndDeletes) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get_secret(id).error().kind, CredentialErrorKind::NoEntry);
  ASSERT_TRUE(store.set_secret(id, value));
  EXPECT_EQ(store.peek(id), value);
  ASSERT_TRUE(store.delete_credential(id));
  EXPECT_EQ(store.delete_credential(id).error().kind, CredentialErrorKind::NoEntry);
}

TEST(MemoryCredentialStore, InjectedFaultsComeInOrderThenStop) {
  MemoryCredentialStore store;
  store.fail_next(Op::Set, {CredentialErrorKind::NoStorageAccess, "locked"});
  store.fail_next(Op::Set, {CredentialErrorKind::TooLong, {}});
  EXPECT_EQ(store.set_secret(id, value).error().kind, CredentialErrorKind::NoStorageAccess);
  EXPECT_EQ(store.set_secret(id, value).error().kind, CredentialErrorKind::TooLong);
  EXPECT_TRUE(store.set_secret(id, value));
  // Failed calls count too: two injected failures and one success make 3.
  EXPECT_EQ(store.calls(Op::Set), 3u);

  store.fail_always(Op::Get, CredentialError{CredentialErrorKind::Other, {}});
  EXPECT_FALSE(store.get_secret(id));
  EXPECT_FALSE(store.get_secret(id));
  store.fail_always(Op::Get, std::nullopt);
  // The entry from the third set is still there, since failing reads do not touch it.
  EXPECT_TRUE(store.get_secret(id));
}

TEST(MemoryCredentialStore, CanPlayAStoreThatLosesWritesOrDeletes) {
  MemoryCredentialStore store;
  store.drop_writes(true);
  ASSERT_TRUE(store.set_secret(id, value));
  EXPECT_EQ(store.size(), 0u);
  store.drop_writes(false);
  // The dropped write left the store empty, and deleting from an empty store would give NoEntry
  // instead of the pretended success.
  store.put(id, value);
  store.ignore_deletes(true);
  ASSERT_TRUE(store.delete_credential(id));
  EXPECT_EQ(store.peek(id), value);
}

}  // namespace
}  // namespace platform::secrets

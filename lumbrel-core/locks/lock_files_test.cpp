/*
 * Exercises the setup, download, share and node-key locks on real lock files in a temporary
 * folder, with an in-memory store in place of the database. Taking a share lock reads the coffer's
 * record, locks the coffer's file, reads the record again and, for a coffer without a node id,
 * locks node-key.lock too. The store's hooks fail or change those reads, and a passed-in pause
 * stands in for the wait before the retry. Several tests then probe the lock files to show that a
 * refused attempt left nothing held.
 */
#include "lumbrel-core/locks/lock_files.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::locks {
namespace {

using errors::LockError;
using errors::StoreError;
using platform::fs::testing::TempDir;

// Fills the whole id with one byte, so ids, and the lock file names made from them, are the same
// on every run.
CofferId id_of(std::uint8_t n) {
  CofferId::Bytes bytes{};
  bytes.fill(n);
  return CofferId(bytes);
}

struct FakeCoffer {
  CofferId coffer_id;
  std::string name;
  std::optional<std::array<std::uint8_t, 32>> node_id;
};

// The two store operations the locks use, with hooks to fail or change them.
class FakeStore {
 public:
  std::vector<FakeCoffer> coffers;
  // While set, the matching operation returns this error instead of data. A failing read is still
  // counted and still runs `on_get` first.
  std::optional<StoreError> fail_get;
  std::optional<StoreError> fail_list;
  std::function<void(int call)> on_get;  // before each read, numbered from 1
  int gets = 0;

  // The hook runs before the lookup, so a change made on call 2 is already visible in call 2's
  // result. An unknown id is an empty optional, not an error, and a found record is returned as a
  // copy.
  std::expected<std::optional<FakeCoffer>, StoreError> get_owned_coffer(const CofferId& id) {
    ++gets;
    if (on_get) on_get(gets);
    if (fail_get) return std::unexpected(*fail_get);
    for (const auto& c : coffers) {
      if (c.coffer_id == id) return c;
    }
    return std::nullopt;
  }
  std::expected<std::vector<FakeCoffer>, StoreError> list_owned_coffers() {
    if (fail_list) return std::unexpected(*fail_list);
    return coffers;
  }
};

// Checks at compile time that the fake offers what the lock templates ask of a store, so a
// mismatch is reported here.
static_assert(OwnedCofferStore<FakeStore>);

// Stands in for the wait before a retry, so that tests expecting a refusal don't spend time on it.
const auto no_pause = [] {};

// Takes the lock and drops it again on return. The outer layer is empty on an I/O error and the
// inner one when someone holds the lock, so false covers both. Probing creates a file that is not
// there yet, so check that a lock file was never made before probing it.
bool lock_is_free(const std::filesystem::path& path) {
  auto probe = try_lock_file(path);
  return probe.has_value() && probe->has_value();
}

class Locks : public ::testing::Test {
 protected:
  TempDir dir;
  const std::filesystem::path& data() const { return dir.path(); }
  // Two older coffers (no network key of their own) and one newer one.
  FakeStore store = [] {
    FakeStore s;
    // The order matters: tests reach Holiday as the first element and Newer as index 2.
    s.coffers = {{id_of(1), "Holiday", std::nullopt},
                 {id_of(2), "Taxes", std::nullopt},
                 {id_of(3), "Newer", std::array<std::uint8_t, 32>{7}}};
    return s;
  }();
};

TEST_F(Locks, SetupLockIsOneHolderAtATimeWithinOneProcess) {
  auto first = take_setup_lock(data());
  ASSERT_TRUE(first.has_value());
  const auto second = take_setup_lock(data());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<LockError::SetupInUse>());
  EXPECT_EQ(second.error().message(), "another Lumbrel program is setting up; try again in a moment");
  { auto dropped = std::move(*first); }
  // `first` is still in scope, but its lock was moved into a local that ended with the inner
  // block, which released it.
  EXPECT_TRUE(take_setup_lock(data()).has_value());
}

TEST_F(Locks, DownloadLockIsPerCoffer) {
  auto one = take_download_lock(data(), id_of(1));
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(std::filesystem::exists(data() / ("download-" + id_of(1).to_hex() + ".lock")));
  EXPECT_TRUE(take_download_lock(data(), id_of(2)).has_value());
  const auto again = take_download_lock(data(), id_of(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "this coffer is already being downloaded on this device (by another `lumbrel get` or the app)");
}

TEST_F(Locks, AnUnusableDataFolderIsAnIoErrorWithThePath) {
  // Permission bits do not stop root, so use a data folder that is a plain file.
  const std::filesystem::path folder = dir / "not-a-folder";
  // Opening a path below a plain file fails with ENOTDIR, which is error 20 on Linux and gives the
  // message expected below.
  std::ofstream(folder) << "x";
  const auto setup = take_setup_lock(folder);
  ASSERT_FALSE(setup.has_value());
  EXPECT_TRUE(setup.error().is<LockError::Io>());
  EXPECT_EQ(setup.error().message(), "I/O error on " + (folder / "setup.lock").string() +
                                         ": Not a directory (os error 20)");
  ASSERT_NE(setup.error().source(), nullptr);
  // The store knows coffer 1, so the lookup passes and the error comes from opening the lock file.
  const auto share = take_share_lock_pausing(folder, store, id_of(1), no_pause);
  ASSERT_FALSE(share.has_value());
  EXPECT_EQ(share.error().message(),
            "I/O error on " + share_lock_path(folder, id_of(1)).string() + ": Not a directory (os error 20)");
}

TEST_F(Locks, ALockFileReplacedByALinkIsNotFollowed) {
  std::ofstream(dir / "elsewhere") << "precious";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "setup.lock");
  const auto lock = take_setup_lock(data());
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().is<LockError::Io>());
  // The link's target can still be locked, so the refused attempt took no lock through the link.
  EXPECT_TRUE(lock_is_free(dir / "elsewhere"));
}

TEST_F(Locks, ShareLockOfACofferWithItsOwnKeyLeavesTheNodeKeyLockAlone) {
  auto locks = take_share_lock(data(), store, id_of(3));
  ASSERT_TRUE(locks.has_value()) << locks.error().message();
  EXPECT_FALSE(locks->node_key_lock.has_value());
  EXPECT_EQ(locks->coffer.name, "Newer");
  // The missing file shows that the node-key lock was not even tried, which a free lock alone
  // would not prove.
  EXPECT_FALSE(std::filesystem::exists(dir / "node-key.lock"));
  EXPECT_FALSE(lock_is_free(share_lock_path(data(), id_of(3))));
}

TEST_F(Locks, ShareLockOfAnOlderCofferTakesTheNodeKeyLockToo) {
  {
    const auto locks = take_share_lock(data(), store, id_of(1));
    ASSERT_TRUE(locks.has_value()) << locks.error().message();
    ASSERT_TRUE(locks->node_key_lock.has_value());
    EXPECT_FALSE(lock_is_free(dir / "node-key.lock"));
    EXPECT_FALSE(lock_is_free(share_lock_path(data(), id_of(1))));
  }
  // Dropping the locks releases both.
  EXPECT_TRUE(lock_is_free(dir / "node-key.lock"));
  EXPECT_TRUE(lock_is_free(share_lock_path(data(), id_of(1))));
}

TEST_F(Locks, SecondOlderCofferNamesTheFirstAndLeavesNothingHeld) {
  auto first = take_share_lock(data(), store, id_of(1));
  ASSERT_TRUE(first.has_value());
  const auto second = take_share_lock(data(), store, id_of(2));
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(second.error().is<LockError::NodeKeyInUse>());
  EXPECT_EQ(second.error().get_if<LockError::NodeKeyInUse>()->shared, "Holiday");
  EXPECT_EQ(second.error().message(),
            "the older coffer \u201cHoliday\u201d is being shared; coffers made before this version of Lumbrel "
            "share one network identity, so only one of them is shared at a time. Stop it first.");
  // The second attempt already held its own share lock when the node-key lock refused it, so it
  // had to give that back.
  EXPECT_TRUE(lock_is_free(share_lock_path(data(), id_of(2))));
  // The newer coffer is shared alongside.
  EXPECT_TRUE(take_share_lock(data(), store, id_of(3)).has_value());
}

TEST_F(Locks, AnOlderCofferSharedByAnotherProgramIsNamedUntilItDies) {
  int ready[2];
  // The pipe makes the parent wait until the child has tried its locks. Without it, the parent
  // could get there first.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child works on its own copy of the store, but the lock files are common to both
    // processes. The endless pause below keeps `locks` alive until the child is killed.
    auto locks = take_share_lock(data(), store, id_of(1));
    const char ok = locks.has_value() ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child reports. With the parent's write end closed, a child that dies early
  // gives end of file, so the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  const auto blocked = take_share_lock_pausing(data(), store, id_of(2), no_pause);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().get_if<LockError::NodeKeyInUse>()->shared, "Holiday");
  // For the same coffer the share lock is refused before the node-key lock matters, hence a
  // different error from the one above.
  EXPECT_TRUE(take_share_lock_pausing(data(), store, id_of(1), no_pause).error().is<LockError::CofferInUse>());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // A signal takes effect at its own pace. Once the child is reaped, its descriptors are closed
  // and its locks are gone, so the next attempt cannot race with it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(take_share_lock_pausing(data(), store, id_of(2), no_pause).has_value());
}

TEST_F(Locks, NodeKeyLockHeldWithoutAnotherShareLockNamesNoCoffer) {
  // Holds node-key.lock alone, so there is a holder but no older coffer's share lock to trace it
  // to.
  auto node_key = try_lock_file(dir / "node-key.lock");
  ASSERT_TRUE(node_key && *node_key);
  // A newer coffer being shared is no culprit.
  auto newer = take_share_lock(data(), store, id_of(3));
  ASSERT_TRUE(newer.has_value());
  const auto locks = take_share_lock(data(), store, id_of(2));
  ASSERT_FALSE(locks.has_value());
  EXPECT_EQ(locks.error().get_if<LockError::NodeKeyInUse>()->shared, std::nullopt);
  EXPECT_TRUE(locks.error().message().starts_with("another older coffer is being shared"));
  // The probe found Holiday's lock free and left it free; our own share lock went too.
  EXPECT_TRUE(lock_is_free(share_lock_path(data(), id_of(1))));
  EXPECT_TRUE(lock_is_free(share_lock_path(data(), id_of(2))));
}

TEST_F(Locks, NodeKeyLockStoreFailureIsStore) {
  auto node_key = try_lock_file(dir / "node-key.lock");
  ASSERT_TRUE(node_key && *node_key);
  store.fail_list = StoreError(StoreError::Corrupt{"a bad row"});
  // The coffer list is needed to name the holder once node-key.lock is found taken, so a failing
  // list replaces NodeKeyInUse with the store's error.
  const auto lock = take_node_key_lock(data(), store, store.coffers[0]);
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().is<LockError::Store>());
  EXPECT_EQ(lock.error().message(), "the database contains invalid data: a bad row");
}

TEST_F(Locks, ShareLockOfAnUnknownCofferIsCofferNotFound) {
  const auto locks = take_share_lock(data(), store, id_of(9));
  ASSERT_FALSE(locks.has_value());
  ASSERT_TRUE(locks.error().is<LockError::Store>());
  EXPECT_TRUE(locks.error().get_if<LockError::Store>()->error.is<StoreError::CofferNotFound>());
  EXPECT_EQ(locks.error().message(), "this coffer is not in the database");
  // The record is looked up before the lock file is opened, so an unknown id leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(share_lock_path(data(), id_of(9))));

  store.fail_get = StoreError(StoreError::Corrupt{"x"});
  EXPECT_TRUE(take_share_lock(data(), store, id_of(1)).error().is<LockError::Store>());
}

TEST_F(Locks, ShareLockRetrySucceedsWhenTheHolderLetsGoMeanwhile) {
  auto holder = try_lock_file(share_lock_path(data(), id_of(3)));
  ASSERT_TRUE(holder && *holder);
  int pauses = 0;
  // The pause runs between the first try and the retry, so releasing the holder inside it lets the
  // retry succeed. One pause means one retry was enough.
  const auto locks = take_share_lock_pausing(data(), store, id_of(3), [&] {
    ++pauses;
    holder->reset();
  });
  ASSERT_TRUE(locks.has_value()) << locks.error().message();
  EXPECT_EQ(pauses, 1);
}

TEST_F(Locks, ShareLockStillHeldAfterTheRetryIsCofferInUse) {
  auto holder = try_lock_file(share_lock_path(data(), id_of(3)));
  ASSERT_TRUE(holder && *holder);
  const auto start = std::chrono::steady_clock::now();
  const auto locks = take_share_lock(data(), store, id_of(3));
  // take_share_lock uses the real pause, so a refusal takes at least 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  ASSERT_FALSE(locks.has_value());
  EXPECT_EQ(locks.error().message(),
            "the coffer \u201cNewer\u201d is already being shared on this device (by another `lumbrel share` or "
            "the app)");
}

TEST_F(Locks, ShareLockReturnsTheRecordReadUnderTheLock) {
  store.on_get = [&](int call) {
    // Call 1 comes before the lock and call 2 under it, so the new name can only come from the
    // second read.
    if (call == 2) store.coffers[2].name = "Renamed meanwhile";
  };
  const auto locks = take_share_lock(data(), store, id_of(3));
  ASSERT_TRUE(locks.has_value());
  EXPECT_EQ(locks->coffer.name, "Renamed meanwhile");
}

TEST_F(Locks, ShareLockOfACofferGoneMeanwhileIsReleased) {
  store.on_get = [&](int call) {
    // Removes Holiday once its share lock is taken. The second read finds nothing, so the lock is
    // released and the node-key step is never reached.
    if (call == 2) store.coffers.erase(store.coffers.begin());
  };
  const auto locks = take_share_lock(data(), store, id_of(1));
  ASSERT_FALSE(locks.has_value());
  EXPECT_EQ(locks.error().message(), "this coffer is not in the database");
  EXPECT_TRUE(lock_is_free(share_lock_path(data(), id_of(1))));
  EXPECT_FALSE(std::filesystem::exists(dir / "node-key.lock"));
}

}  // namespace
}  // namespace lumbrel_core::locks

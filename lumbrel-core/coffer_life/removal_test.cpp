/*
 * Exercises the removal of owned coffers against a real state database, with faults injected into
 * the state store, the key store and the drive hook. The coffer tests build a LifeFixture, store a
 * coffer, run the removal, then check what is left on disk, among the secrets and in the database.
 * What ties the failure tests together is the removing mark: it is set before anything is deleted
 * and the row goes last, so a removal that stops part way can still be found and finished by
 * resume_coffer_removals.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/coffer_life/testing/life_fixture.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::coffer_life::removal_test {
namespace {

using testing::FaultyStateStore;
using testing::LifeFixture;
using testing::SecretName;
namespace fs = std::filesystem;

// Expected results of secrets_of, whose slots are the signing key, the coffer key and the coffer's
// node key, in that order.
constexpr std::array<bool, 3> none{false, false, false};
constexpr std::array<bool, 3> all{true, true, true};

// Searches the list of marked rows, because get_owned_coffer stops returning a coffer once it is
// marked. The list call has to succeed here, so a fault injected into it must be used up first.
bool is_removing(LifeFixture& f, const CofferId& id) {
  const auto removing = f.store->list_removing_owned_coffers();
  for (const auto& row : *removing) {
    if (row.coffer_id == id) return true;
  }
  return false;
}

TEST(RemoveOwnedCoffer, TakesFolderSecretsCacheAndRow) {
  LifeFixture f;
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_TRUE(made.has_value());
  const CofferId id = made->coffer.coffer_id;
  // A nested folder with a file in it makes sure the cache is removed with its whole content, not
  // just as an empty folder.
  fs::create_directories(f.cache_of(id) / "deep");
  { std::ofstream(f.cache_of(id) / "deep" / "blob") << "x"; }

  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, id, f.drive.hook()).has_value());
  EXPECT_FALSE(fs::exists(made->coffer.root_path));
  EXPECT_FALSE(fs::exists(f.cache_of(id)));
  EXPECT_EQ(f.secrets_of(id), none);
  EXPECT_FALSE(f.store->get_owned_coffer(id)->has_value());
  EXPECT_FALSE(is_removing(f, id));
  EXPECT_TRUE(f.drive.calls().empty());  // a coffer without a folder of its own has no drive

  // With the row gone, a second removal ends at the first lookup, with the same error as an id
  // that was never stored.
  auto again = remove_owned_coffer(*f.store, f.keys, f.data, id, f.drive.hook());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<CofferLifeError::NotFound>());
  EXPECT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, testing::fresh_id(), f.drive.hook())
                  .error()
                  .is<CofferLifeError::NotFound>());
}

// Deleting a non-empty folder fails with directory_not_empty, which remove_empty_root turns into a
// warning and a success. The steps after it therefore still run, and the secrets and the row go
// although the folder stays.
TEST(RemoveOwnedCoffer, AFolderThatHoldsAFileIsLeft) {
  LifeFixture f;
  platform::log::testing::CaptureLog log("warn");
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  { std::ofstream(made->coffer.root_path / "kept.txt") << "mine"; }
  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, made->coffer.coffer_id, f.drive.hook()).has_value());
  EXPECT_TRUE(fs::exists(made->coffer.root_path / "kept.txt"));
  EXPECT_TRUE(log.contains("a removed coffer's folder was not empty; it is left"));
  EXPECT_EQ(f.secrets_of(made->coffer.coffer_id), none);
  EXPECT_FALSE(f.store->get_owned_coffer(made->coffer.coffer_id)->has_value());
}

TEST(RemoveOwnedCoffer, AnOwnFolderKeepsEverythingButItsOwnMarker) {
  LifeFixture f;
  const OwnedCoffer mine = f.own_folder_coffer("Mine");
  const OwnedCoffer other = f.own_folder_coffer("Other");
  ASSERT_TRUE(locks::write_drive_marker(mine.root_path, mine.coffer_id).has_value());
  // This marker names a fresh id instead of the coffer's own, so release_own_folder returns before
  // the delete.
  ASSERT_TRUE(locks::write_drive_marker(other.root_path, testing::fresh_id()).has_value());
  { std::ofstream(mine.root_path / "photo.jpg") << "x"; }

  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, mine.coffer_id, f.drive.hook()).has_value());
  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, other.coffer_id, f.drive.hook()).has_value());
  // The hook runs before the marker is compared, so it is called for both coffers, in the order of
  // their removal.
  EXPECT_EQ(f.drive.calls(), (std::vector<CofferId>{mine.coffer_id, other.coffer_id}));
  EXPECT_FALSE(fs::exists(mine.root_path / locks::drive_marker_name));
  EXPECT_TRUE(fs::exists(mine.root_path / "photo.jpg"));
  EXPECT_TRUE(fs::exists(other.root_path / locks::drive_marker_name));  // names another coffer
  EXPECT_EQ(f.secrets_of(mine.coffer_id), none);
}

// The hook is the first step after the mark, so its failure leaves the secrets untouched while the
// row is already marked.
TEST(RemoveOwnedCoffer, AFailingDriveHookLeavesItMarkedForTheNextStart) {
  LifeFixture f;
  const OwnedCoffer mine = f.own_folder_coffer("Mine");
  f.drive.fail_with("the drive letter Q: is in use");
  auto removed = remove_owned_coffer(*f.store, f.keys, f.data, mine.coffer_id, f.drive.hook());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(),
            "the drive letter Q: is in use; the coffer stays as it is and is finished at the next start");
  EXPECT_TRUE(is_removing(f, mine.coffer_id));
  // A marked coffer is hidden from the normal lookup even though its row still exists.
  EXPECT_FALSE(f.store->get_owned_coffer(mine.coffer_id)->has_value());
  EXPECT_EQ(f.secrets_of(mine.coffer_id), all);

  // The hook keeps failing until succeed is called, so the resume meets the same error. It returns
  // that as an entry with the coffer's name, while the call itself succeeds.
  auto again = resume_coffer_removals(*f.store, f.keys, f.data, f.drive.hook());
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().first, "Mine");
  EXPECT_TRUE(again->front().second.is<CofferLifeError::Drive>());

  f.drive.succeed();
  auto resumed = resume_coffer_removals(*f.store, f.keys, f.data, f.drive.hook());
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->empty());
  EXPECT_FALSE(is_removing(f, mine.coffer_id));
  EXPECT_EQ(f.secrets_of(mine.coffer_id), none);
  // At most the marker inside an own folder is deleted, never the folder.
  EXPECT_TRUE(fs::exists(mine.root_path));
}

// The row has no node_id, so the node key is left out of the names to delete. put_secrets stores
// one anyway, which is why the third slot must still be true afterwards.
TEST(RemoveOwnedCoffer, ACofferWithoutANodeKeyLeavesNodeKeysAlone) {
  LifeFixture f;
  OwnedCoffer old;
  old.coffer_id = testing::fresh_id();
  old.name = "Older";
  old.root_path = f.dir / "Older";
  old.cipher = 1;
  old.kind = store::CofferKind::Cli;  // its folder is the command line's and is not touched
  fs::create_directories(old.root_path);
  ASSERT_TRUE(f.store->insert_owned_coffer(old).has_value());
  f.put_secrets(old.coffer_id);
  // This name takes no coffer id, so it is a different entry from the coffer_node_key that
  // put_secrets stored.
  f.memory.put(SecretName::node_key(), std::array<std::uint8_t, 32>{9});

  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, old.coffer_id, f.drive.hook()).has_value());
  EXPECT_EQ(f.secrets_of(old.coffer_id), (std::array<bool, 3>{false, false, true}));
  EXPECT_TRUE(f.has_secret(SecretName::node_key()));
  EXPECT_TRUE(fs::exists(old.root_path));
  EXPECT_TRUE(f.drive.calls().empty());
}

// Stops the removal at three depths: at the list call nothing is deleted yet, at the secret the
// empty folder is already gone, and at the row everything else is gone. The resume repeats all the
// steps from the start, so steps whose target is already missing must count as done.
TEST(RemoveOwnedCoffer, FailuresAfterTheMarkStopThereAndAreResumed) {
  struct Case {
    const char* what;
    std::function<void(LifeFixture&, const CofferId&)> inject;
  };
  const std::vector<Case> cases{
      {"secret", [](LifeFixture& f, const CofferId& id) { f.keys.fail_delete_of(SecretName::coffer_key(id)); }},
      {"row", [](LifeFixture& f, const CofferId&) {
         // The count of 1 lets the first removal use up the fault, so the resume that follows
         // meets a working store.
         f.store->fail("delete_owned_coffer", FaultyStateStore::busy(), 1);
       }},
      {"list", [](LifeFixture& f, const CofferId&) {
         f.store->fail("list_removing_owned_coffers", FaultyStateStore::busy(), 1);
       }},
  };
  for (const Case& c : cases) {
    LifeFixture f;
    auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
    const CofferId id = made->coffer.coffer_id;
    // Injected only after the coffer is made, so that the fault hits the removal and not the
    // set-up.
    c.inject(f, id);
    auto removed = remove_owned_coffer(*f.store, f.keys, f.data, id, f.drive.hook());
    ASSERT_FALSE(removed.has_value()) << c.what;
    EXPECT_TRUE(is_removing(f, id)) << c.what;
    auto resumed = resume_coffer_removals(*f.store, f.keys, f.data, f.drive.hook());
    ASSERT_TRUE(resumed.has_value()) << c.what;
    EXPECT_TRUE(resumed->empty()) << c.what;
    EXPECT_FALSE(is_removing(f, id)) << c.what;
    EXPECT_EQ(f.secrets_of(id), none) << c.what;
  }
}

TEST(ResumeCofferRemovals, SkipsCoffersAnotherProgramHoldsAndReportsLocksThatCannotBeTried) {
  LifeFixture f;
  auto held = create_owned_coffer(*f.store, f.keys, f.data, "Held", f.clock);
  auto broken = create_owned_coffer(*f.store, f.keys, f.data, "Broken", f.clock);
  auto free = create_owned_coffer(*f.store, f.keys, f.data, "Free", f.clock);
  // Marking the rows directly gives the state of removals that stopped right after the mark, with
  // folders and secrets still in place.
  for (const auto* m : {&*held, &*broken, &*free}) ASSERT_TRUE(f.store->set_removing(m->coffer.coffer_id));
  auto other_program = locks::try_lock_file(locks::share_lock_path(f.data, held->coffer.coffer_id));
  ASSERT_TRUE(other_program && *other_program);
  // A dangling link at the lock path makes the lock attempt itself fail, which is reported, unlike
  // a lock that is merely held.
  fs::create_symlink(f.dir / "nowhere", locks::share_lock_path(f.data, broken->coffer.coffer_id));

  auto resumed = resume_coffer_removals(*f.store, f.keys, f.data, f.drive.hook());
  ASSERT_TRUE(resumed.has_value());
  // The held coffer is tried twice, 50 ms apart, then skipped without an entry; only the broken
  // one is reported, and it does not keep the free one from being finished.
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ(resumed->front().first, "Broken");
  EXPECT_TRUE(resumed->front().second.is<CofferLifeError::Lock>());
  EXPECT_TRUE(is_removing(f, held->coffer.coffer_id));
  EXPECT_EQ(f.secrets_of(held->coffer.coffer_id), all);
  EXPECT_FALSE(is_removing(f, free->coffer.coffer_id));
  // The lock it took is free again.
  EXPECT_TRUE(locks::try_lock_file(locks::share_lock_path(f.data, free->coffer.coffer_id))->has_value());

  // Without the list there is nothing to go through, so this error fails the whole call instead of
  // becoming an entry.
  f.store->fail("list_removing_owned_coffers", FaultyStateStore::busy());
  auto listed = resume_coffer_removals(*f.store, f.keys, f.data, f.drive.hook());
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<CofferLifeError::Store>());
}

// The first call runs before any cache exists and must succeed, since a repeated removal meets the
// same state. Later the link itself is deleted, and the file in the folder it points to must
// survive.
TEST(RemoveCofferCache, AMissingCacheIsFineAndLinksAreNotFollowed) {
  LifeFixture f;
  const CofferId id = testing::fresh_id();
  EXPECT_TRUE(remove_coffer_cache(f.data, id).has_value());
  fs::create_directories(f.dir / "outside");
  { std::ofstream(f.dir / "outside" / "keep") << "x"; }
  fs::create_directories(f.cache_of(id));
  fs::create_directory_symlink(f.dir / "outside", f.cache_of(id) / "link");
  ASSERT_TRUE(remove_coffer_cache(f.data, id).has_value());
  EXPECT_FALSE(fs::exists(f.cache_of(id)));
  EXPECT_TRUE(fs::exists(f.dir / "outside" / "keep"));
}

}  // namespace
}  // namespace lumbrel_core::coffer_life::removal_test

/*
 * Runs DownloadRoom against a fake claim store and checks both the rows it leaves and how many
 * writes it makes. The tests claim first, then count bytes, provoke a refusal or give the room
 * back, and compare the room's counters with the stored rows. Where writes are counted, the
 * baseline is taken after the claim, so the later checks see just the lowering writes.
 */
#include "lumbrel-core/space/download_room.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/space/room.hpp"
#include "platform/runtime/runtime.hpp"
#include "lumbrel-core/space/testing/ledger_fixture.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::space {
namespace {

using K = ClaimKind;

// Holds coffer 1's download lock for the whole test, as claim_download_room expects of its caller;
// the room is built from the store, probe and folders of the base fixture.
struct RoomFixture : LedgerFixture {
  DownloadRoom room{store, probe, data, media / "inbox", coffer(1)};
  locks::LockFileGuard lock = hold_download(coffer(1));
};

TEST(DownloadRoom, ClaimWritesBothRowsAndLowersThemEvery64MiB) {
  RoomFixture f;
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->bytes, GiB);
  EXPECT_EQ(f.store->find(coffer(1), K::Scratch)->bytes, scratch_room);
  const int writes = f.store->writes();

  update_download_room(f.room, 10 * MiB);
  EXPECT_EQ(f.store->writes(), writes);  // under 64 MiB: the database is not touched
  EXPECT_EQ(f.room.remaining(), GiB - 10 * MiB);
  // Now at 64 MiB less one byte, the largest amount that still writes nothing.
  update_download_room(f.room, 54 * MiB - 1);
  EXPECT_EQ(f.store->writes(), writes);
  update_download_room(f.room, 1);  // 64 MiB in all
  EXPECT_EQ(f.store->writes(), writes + 1);
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->bytes, GiB - 64 * MiB);
  EXPECT_EQ(f.room.stored(), GiB - 64 * MiB);

  // Many small pieces still write once per 64 MiB.
  for (int i = 0; i < 64; ++i) update_download_room(f.room, MiB);
  // 64 pieces of 1 MiB reach the step once, on the last piece.
  EXPECT_EQ(f.store->writes(), writes + 2);

  // The last bytes always write zero, however few came since.
  update_download_room(f.room, GiB);
  // Only 896 MiB were still to come, so the surplus is dropped and remaining stops at zero instead
  // of wrapping.
  EXPECT_EQ(f.store->writes(), writes + 3);
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->bytes, 0u);
  EXPECT_EQ(f.room.remaining(), 0u);
  // No claim held any more: nothing is written.
  update_download_room(f.room, 1);
  EXPECT_EQ(f.store->writes(), writes + 3);
}

// The count never writes: it answers what to write when a write is due.
TEST(DownloadRoom, CountingAnswersTheClaimToWriteOnlyWhenItIsDue) {
  RoomFixture f;
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  const int writes = f.store->writes();
  EXPECT_EQ(count_download_room(f.room, 10 * MiB), std::nullopt);
  EXPECT_EQ(count_download_room(f.room, 54 * MiB), std::optional(GiB - 64 * MiB));
  EXPECT_EQ(f.store->writes(), writes);
  // stored() has moved although nothing was written: the count alone advances it, and the caller
  // owes the write.
  EXPECT_EQ(f.room.stored(), GiB - 64 * MiB);
  lower_download_claim(f.room, GiB - 64 * MiB);
  EXPECT_EQ(f.store->writes(), writes + 1);
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->bytes, GiB - 64 * MiB);
}

TEST(DownloadRoom, ZeroBytesGivesTheRoomBack) {
  RoomFixture f;
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  ASSERT_FALSE(claim_download_room(f.room, 0));
  EXPECT_TRUE(f.store->claims().empty());
  EXPECT_EQ(f.room.stored(), 0u);
  EXPECT_FALSE(f.room.last_refusal().has_value());
}

TEST(DownloadRoom, ARefusalDeletesOldClaimsAndIsKeptUntilTheNextClaim) {
  RoomFixture f;
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  EXPECT_TRUE(claim_download_room(f.room, 41'000'000'000));
  EXPECT_TRUE(f.store->claims().empty());
  ASSERT_TRUE(f.room.last_refusal().has_value());
  // The need is the download's bytes alone, so the two folders count as different disks here; on
  // one disk the scratch bytes would be added.
  EXPECT_EQ(f.room.last_refusal()->message(), "does not fit: needs 41000000000 bytes, 40000000000 are left");
  EXPECT_EQ(f.room.stored(), 0u);
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  EXPECT_FALSE(f.room.last_refusal().has_value());
}

TEST(DownloadRoom, TakingTheProblemKeepsOnlyTheLastRefusalAndLeavesNone) {
  auto f = std::make_shared<RoomFixture>();
  // Shares ownership with the whole fixture, so the store, the probe and the lock live as long as
  // anyone holds the room.
  std::shared_ptr<DownloadRoom> room(f, &f->room);
  platform::runtime::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await claim_room(room, 41'000'000'000));
    // The first refusal is not taken in between, so this one replaces it.
    EXPECT_TRUE(co_await claim_room(room, 42'000'000'000));
    co_return;
  }());
  auto first = take_room_problem(*room);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "does not fit: needs 42000000000 bytes, 40000000000 are left");
  EXPECT_FALSE(take_room_problem(*room).has_value());
  EXPECT_FALSE(room->last_refusal().has_value());
  // A claim of nothing gives the room back and keeps no problem.
  EXPECT_FALSE(claim_download_room(*room, 0));
  EXPECT_FALSE(take_room_problem(*room).has_value());
}

TEST(DownloadRoom, StoreFailuresAreLoggedAndTheOtherKindStillGoes) {
  RoomFixture f;
  platform::log::testing::CaptureLog log("warn");
  ASSERT_FALSE(claim_download_room(f.room, GiB));
  f.store->fail("set_space_claim_bytes", testing::FakeClaimStore::busy());
  // The count reaches zero, so the failing write is due at once.
  update_download_room(f.room, GiB);
  EXPECT_TRUE(log.contains("the download's room could not be updated"));
  EXPECT_TRUE(log.contains("database error: database is locked"));
  f.store->heal();

  f.store->fail_delete_of(K::Download);
  give_back_download_room(f.room);
  EXPECT_EQ(log.count("the download's room could not be given back"), 1u);
  // The failed delete leaves its row, and the loop still goes on to the scratch claim.
  EXPECT_TRUE(f.store->find(coffer(1), K::Download).has_value());
  EXPECT_FALSE(f.store->find(coffer(1), K::Scratch).has_value());
}

}  // namespace
}  // namespace lumbrel_core::space

/*
 * Checks the reserve, the live-claim filter, the space decision and the free-room query against a
 * fake probe, an in-memory claim store and real lock files in a temporary folder. Each of the
 * fixture's two disks has 50 GB available of 100 GB, so its room is 40 GB before claims. Tests
 * write claims straight into the store and take locks to make them live. The lock guards must
 * therefore stay in named variables: a discarded guard would free its lock at once and turn the
 * claim stale.
 */
#include "lumbrel-core/space/ledger.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/space/testing/ledger_fixture.hpp"

namespace lumbrel_core::space {
namespace {

using disk::testing::FakeDiskProbe;
using K = ClaimKind;

TEST(SpaceReserve, ATenthOfTheDiskAtMost20GiB) {
  struct Case {
    std::uint64_t total, reserve;
  };
  // 1 TB would give 100 GB and 215 GiB would give 21.5 GiB, so both meet the cap; 199 gives 19
  // because the division rounds down.
  for (const Case& c : {Case{1'000'000'000'000, 20 * GiB}, Case{100'000'000'000, 10'000'000'000},
                        Case{215 * GiB, 20 * GiB}, Case{199, 19}, Case{0, 0}}) {
    EXPECT_EQ(disk_reserve(c.total), c.reserve) << c.total;
  }
  // 15 GB available less the 10 GB reserve leaves 5 GB.
  EXPECT_EQ(room_on_disk(15'000'000'000, 100'000'000'000, 0), 5'000'000'000u);
  // A claim of 6 GB against those 5 GB must floor at zero; unsigned subtraction would wrap to a
  // huge room.
  EXPECT_EQ(room_on_disk(15'000'000'000, 100'000'000'000, 6'000'000'000), 0u);
  // Available bytes below the reserve give no room, not a negative one.
  EXPECT_EQ(room_on_disk(9'000'000'000, 100'000'000'000, 0), 0u);
}

TEST(LiveSpaceClaims, CountOnlyClaimsWhoseHolderHoldsItsLock) {
  LedgerFixture f;
  const std::vector<SpaceClaim> claims{
      {coffer(1), K::Download, "dev:1", 10},  // holder running
      {coffer(2), K::Download, "dev:1", 20},  // holder ended: stale
      {coffer(3), K::Cache, "dev:1", 30},     // sharer running
      {coffer(4), K::Cache, "dev:1", 40},     // sharer ended
      {coffer(1), K::Scratch, "dev:1", 50},   // same holder as the first
  };
  auto d1 = f.hold_download(coffer(1));
  auto s3 = f.hold_share(coffer(3));
  // A download lock does not keep a cache claim alive, nor a share lock a download claim.
  auto s1 = f.hold_share(coffer(2));

  auto live = live_space_claims(f.data, claims, std::nullopt);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  std::vector<std::uint64_t> bytes;
  for (const SpaceClaim* c : *live) bytes.push_back(c->bytes);
  // 20 is missing because coffer 2 holds only its share lock, 40 because nobody holds a lock for
  // coffer 4. The rest keep the order of the input.
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{10, 30, 50}));

  // The stale holders' locks are left free (and were never made).
  EXPECT_FALSE(std::filesystem::exists(locks::download_lock_path(f.data, coffer(2))));
  // Taking the lock shows that the probe left nothing held. The existence check has to come before
  // it, since taking the lock creates the file.
  EXPECT_TRUE(locks::take_download_lock(f.data, coffer(2)).has_value());
  // The outer result tells whether the attempt worked, the inner optional whether the lock was
  // obtained.
  EXPECT_TRUE(locks::try_lock_file(locks::share_lock_path(f.data, coffer(4)))->has_value());

  // An exclusion must match both coffer and kind: of 10, 30 and 50 only 10 goes, so coffer 1's
  // scratch claim stays, at index 1.
  auto excluded = live_space_claims(f.data, claims, ClaimExclusion{coffer(1), {K::Download}});
  ASSERT_TRUE(excluded.has_value());
  ASSERT_EQ(excluded->size(), 2u);
  EXPECT_EQ((*excluded)[1]->kind, K::Scratch);
}

TEST(LiveSpaceClaims, ALockFileThatCannotBeProbedFailsTheFilter) {
  LedgerFixture f;
  // The link's target is never created. The probe has to report an error here, because calling the
  // lock free would silently drop a claim that may be live.
  std::filesystem::create_symlink(f.dir / "elsewhere", locks::download_lock_path(f.data, coffer(1)));
  const std::vector<SpaceClaim> claims{{coffer(1), K::Download, "dev:1", 1}};
  auto live = live_space_claims(f.data, claims, std::nullopt);
  ASSERT_FALSE(live.has_value());
  const auto* io = live.error().get_if<errors::LockError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, locks::download_lock_path(f.data, coffer(1)));
}

TEST(DecideSpace, FitsExactlyAndRefusesOneByteMore) {
  LedgerFixture f;
  const std::filesystem::path out = f.media / "inbox";
  // Room on the media disk: 50 GB − 10 GB reserve = 40 GB.
  const std::uint64_t room = 40'000'000'000;
  // The 2 GiB of scratch lie on the other disk and fit there, so the refusal can only come from
  // the media disk, one byte short.
  auto refused = decide_space(*f.probe, *f.store, coffer(1), out, room + 1, f.data, 2 * GiB);
  ASSERT_FALSE(refused.has_value());
  const auto* fit = refused.error().get_if<SpaceError::DoesNotFit>();
  ASSERT_NE(fit, nullptr);
  EXPECT_EQ(fit->needed, room + 1);
  EXPECT_EQ(fit->available, room);
  EXPECT_TRUE(f.store->claims().empty());

  ASSERT_TRUE(decide_space(*f.probe, *f.store, coffer(1), out, room, f.data, 2 * GiB).has_value());
  // The fake lists rows by its map key, coffer and then kind, which puts Download before Scratch.
  EXPECT_EQ(f.store->claims(), (std::vector<SpaceClaim>{{coffer(1), K::Download, "dev:2", room},
                                                        {coffer(1), K::Scratch, "dev:1", 2 * GiB}}));
}

TEST(DecideSpace, OneDiskIsOneNeedOfTheSumButTwoRows) {
  LedgerFixture f;
  const std::filesystem::path out = f.dir / "inbox";  // on the data folder's disk
  const std::uint64_t room = 40'000'000'000;
  // The needs add up to (room − 2 GiB + 1) + 2 GiB = room + 1, although each of them would fit
  // alone.
  auto refused = decide_space(*f.probe, *f.store, coffer(1), out, room - 2 * GiB + 1, f.data, 2 * GiB);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "does not fit: needs " + std::to_string(room + 1) + " bytes, " +
                                           std::to_string(room) + " are left");
  ASSERT_TRUE(decide_space(*f.probe, *f.store, coffer(1), out, room - 2 * GiB, f.data, 2 * GiB).has_value());
  EXPECT_EQ(f.store->claims().size(), 2u);
  EXPECT_EQ(f.store->find(coffer(1), K::Scratch)->disk, "dev:1");
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->disk, "dev:1");
}

TEST(DecideSpace, CountsLiveClaimsOfOthersAndItsOwnCacheOnly) {
  LedgerFixture f;
  const std::filesystem::path out = f.media / "inbox";
  const std::uint64_t room = 40'000'000'000;
  f.store->insert({coffer(1), K::Download, "dev:2", room});     // its own old claim: not counted
  f.store->insert({coffer(2), K::Download, "dev:2", room});     // another download that ended: stale
  f.store->insert({coffer(3), K::Download, "dev:2", 1'000});    // another download, running
  f.store->insert({coffer(1), K::Cache, "dev:2", 500});         // its own cache while shared: counted
  auto d3 = f.hold_download(coffer(3));
  auto s1 = f.hold_share(coffer(1));
  auto d1 = f.hold_download(coffer(1));  // the decider holds its own download lock

  // Only 1'000 and 500 count, which leaves room − 1'500, so this asks for one byte too many.
  // Counting either claim of the full room would leave nothing.
  auto refused = decide_space(*f.probe, *f.store, coffer(1), out, room - 1'499, f.data, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<SpaceError::DoesNotFit>()->available, room - 1'500);
  ASSERT_TRUE(decide_space(*f.probe, *f.store, coffer(1), out, room - 1'500, f.data, 1).has_value());
  // Rows are keyed by coffer and kind, so the new claim has replaced the old one of the full room.
  EXPECT_EQ(f.store->find(coffer(1), K::Download)->bytes, room - 1'500);

  // A second decider now sees the first one's claim, which counts while its lock is held.
  auto d4 = f.hold_download(coffer(4));
  auto second = decide_space(*f.probe, *f.store, coffer(4), out, 1, f.data, 1);
  ASSERT_FALSE(second.has_value());
  // The live claims on the media disk are now (room − 1'500) + 1'000 + 500, exactly the whole
  // room.
  EXPECT_EQ(second.error().get_if<SpaceError::DoesNotFit>()->available, 0u);
  // The row stays in the store; losing its lock is enough to stop it counting, and room − 1'500
  // becomes free again.
  d1.release();
  EXPECT_TRUE(decide_space(*f.probe, *f.store, coffer(4), out, 1, f.data, 1).has_value());
}

TEST(DecideSpace, FailuresNameTheirFolderAndWriteNothing) {
  struct Case {
    const char* what;
    bool media_disk;
    FakeDiskProbe::Op op;
  };
  for (const Case& c : {Case{"volume of download folder", true, FakeDiskProbe::Op::VolumeOf},
                        Case{"volume of data folder", false, FakeDiskProbe::Op::VolumeOf},
                        Case{"available on download disk", true, FakeDiskProbe::Op::Available},
                        Case{"total on data disk", false, FakeDiskProbe::Op::Total}}) {
    // A new fixture for each case keeps one injected fault from reaching the next.
    LedgerFixture f;
    const std::filesystem::path out = f.media / "inbox";
    // The fault is set on the folder the disk was registered under, while the error must name the
    // folder the caller passed, such as `out`.
    f.probe->fail(c.media_disk ? f.media : f.dir.path(), c.op);
    auto r = decide_space(*f.probe, *f.store, coffer(1), out, 1, f.data, 1);
    ASSERT_FALSE(r.has_value()) << c.what;
    const auto* io = r.error().get_if<SpaceError::Io>();
    ASSERT_NE(io, nullptr) << c.what;
    EXPECT_EQ(io->path, c.media_disk ? out : f.data) << c.what;
    EXPECT_TRUE(f.store->claims().empty()) << c.what;
  }

  LedgerFixture f;
  f.store->fail("put_space_claim", testing::FakeClaimStore::busy());
  auto store = decide_space(*f.probe, *f.store, coffer(1), f.media, 1, f.data, 1);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().is<SpaceError::Store>());
  // Without this the put would fail again before the decision could reach the lock probe below.
  f.store->heal();

  f.store->insert({coffer(2), K::Download, "dev:2", 1});
  std::filesystem::create_symlink(f.dir / "elsewhere", locks::download_lock_path(f.data, coffer(2)));
  auto lock = decide_space(*f.probe, *f.store, coffer(1), f.media, 1, f.data, 1);
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().is<SpaceError::Lock>());
  // The one row is the claim inserted above; the failed decision added none of its own.
  EXPECT_EQ(f.store->claims().size(), 1u);
}

TEST(FreeRoomForFolder, CountsLiveClaimsOnThatDiskBarTheExcludedOne) {
  LedgerFixture f;
  f.store->insert({coffer(1), K::Download, "dev:2", 1'000});
  f.store->insert({coffer(1), K::Scratch, "dev:1", 2'000});
  f.store->insert({coffer(2), K::Download, "dev:2", 4'000});
  auto d1 = f.hold_download(coffer(1));
  auto d2 = f.hold_download(coffer(2));
  const std::uint64_t room = 40'000'000'000;
  // The media disk carries 1'000 + 4'000; the 2'000 of scratch lie on the other disk and do not
  // count here.
  EXPECT_EQ(free_room_for_folder(*f.probe, *f.store, f.data, f.media, std::nullopt), room - 5'000);
  EXPECT_EQ(free_room_for_folder(*f.probe, *f.store, f.data, f.media / "new" / "folder",
                                 std::pair{coffer(1), K::Download}),
            room - 4'000);
  EXPECT_EQ(free_room_for_folder(*f.probe, *f.store, f.data, f.data, std::nullopt), room - 2'000);

  f.probe->fail(f.media, FakeDiskProbe::Op::Total);
  auto io = free_room_for_folder(*f.probe, *f.store, f.data, f.media / "x", std::nullopt);
  ASSERT_FALSE(io.has_value());
  // The path is the folder asked about, not the one the disk was registered under.
  EXPECT_EQ(io.error().get_if<SpaceError::Io>()->path, f.media / "x");
  f.store->fail("list_space_claims", testing::FakeClaimStore::busy());
  // Asked about the data folder, because its disk has no probe fault that could hide the store's
  // error.
  EXPECT_TRUE(free_room_for_folder(*f.probe, *f.store, f.data, f.data, std::nullopt).error().is<SpaceError::Store>());
}

}  // namespace
}  // namespace lumbrel_core::space

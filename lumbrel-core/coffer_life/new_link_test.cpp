/*
 * Follows a coffer through a new link and the clean-up of the identity it retires. The tests make
 * coffers with or without a folder of their own, write the drive marker or leave it out, and plant
 * faults in single steps. They then compare secrets, rows and retired pairs, often once after
 * make_new_link and again after finish_old_links. The point throughout is that old keys stay until
 * the marker no longer needs them, and that a failed new link leaves the old one whole.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/coffer_life/testing/life_fixture.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::coffer_life::new_link_test {
namespace {

using testing::FaultyStateStore;
using testing::LifeFixture;
using testing::SecretName;
namespace fs = std::filesystem;

// Expected answers of secrets_of, which gives one flag for each of a coffer's three secrets.
constexpr std::array<bool, 3> none{false, false, false};
constexpr std::array<bool, 3> all{true, true, true};

// A missing marker reads as empty text, so a comparison with an id fails cleanly instead of
// throwing.
std::string marker_text(const fs::path& folder) {
  std::ifstream in(folder / locks::drive_marker_name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A coffer from create_owned_coffer has no own folder, so no marker is awaited and the clean-up
// happens within make_new_link itself.
TEST(MakeNewLink, ReplacesTheIdentityAndCleansTheOldOneAtOnce) {
  LifeFixture f;
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_TRUE(made.has_value());
  const OwnedCoffer old = made->coffer;
  fs::create_directories(f.cache_of(old.coffer_id));
  // Moves the clock on from the creation, so a created_at_ms taken afresh would show up in the
  // comparison of rows.
  f.clock.set(1'800'000'000'000);

  auto linked = make_new_link(*f.store, f.keys, f.data, old.coffer_id, f.clock);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  const OwnedCoffer& row = linked->coffer;
  EXPECT_NE(row.coffer_id, old.coffer_id);
  EXPECT_EQ(row.node_id, platform::crypto::ed25519_public_key(linked->node_key));
  // Comparing whole rows, with just the two ids replaced, also catches a field that was wrongly
  // reset or not carried over.
  OwnedCoffer expected = old;
  expected.coffer_id = row.coffer_id;
  expected.node_id = row.node_id;
  EXPECT_EQ(row, expected);  // name, folder, times and flags carried over
  EXPECT_EQ(f.store->get_owned_coffer(row.coffer_id).value(), row);
  EXPECT_FALSE(f.store->get_owned_coffer(old.coffer_id)->has_value());

  EXPECT_EQ(f.secrets_of(row.coffer_id), all);
  EXPECT_EQ(f.secrets_of(old.coffer_id), none);
  EXPECT_FALSE(fs::exists(f.cache_of(old.coffer_id)));
  EXPECT_TRUE(f.store->list_retired_coffers()->empty());
}

TEST(MakeNewLink, RewritesAMarkerThatNamesTheOldIdFirst) {
  LifeFixture f;
  const OwnedCoffer old = f.own_folder_coffer("Drive");
  // The marker has to name the old id: that is how refresh_drive_marker recognises the folder as
  // this coffer's and rewrites it.
  ASSERT_TRUE(locks::write_drive_marker(old.root_path, old.coffer_id).has_value());
  auto linked = make_new_link(*f.store, f.keys, f.data, old.coffer_id, f.clock);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(marker_text(old.root_path), linked->coffer.coffer_id.to_hex());
  EXPECT_EQ(f.secrets_of(old.coffer_id), none);
  EXPECT_TRUE(f.store->list_retired_coffers()->empty());
}

TEST(MakeNewLink, WithoutAMarkerTheOldIdentityWaitsForTheDrive) {
  LifeFixture f;
  const OwnedCoffer old = f.own_folder_coffer("Drive");
  auto linked = make_new_link(*f.store, f.keys, f.data, old.coffer_id, f.clock);
  ASSERT_TRUE(linked.has_value());
  // The link itself succeeds, but without a marker the refresh gives false, so the old secrets and
  // the retired pair both stay.
  EXPECT_EQ(f.secrets_of(old.coffer_id), all);
  ASSERT_EQ(f.store->list_retired_coffers()->size(), 1u);

  // Still no marker at the next start: left for a later one.
  auto first = finish_old_links(*f.store, f.keys, f.data);
  ASSERT_TRUE(first.has_value());
  // Waiting for a marker is not a failure, so nothing is reported.
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(f.secrets_of(old.coffer_id), all);

  // The drive is back with the old marker: rewritten, then the old identity goes.
  ASSERT_TRUE(locks::write_drive_marker(old.root_path, old.coffer_id).has_value());
  // The first loop rewrites the marker and confirms the coffer; the second then deletes the old
  // identity in the same run.
  auto second = finish_old_links(*f.store, f.keys, f.data);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(marker_text(old.root_path), linked->coffer.coffer_id.to_hex());
  EXPECT_EQ(f.secrets_of(old.coffer_id), none);
  EXPECT_TRUE(f.store->list_retired_coffers()->empty());
}

TEST(MakeNewLink, ARefusedSecretTakesTheNewKeysBackAndKeepsTheOldLink) {
  for (int failing_set : {1, 2, 3}) {
    LifeFixture f;
    auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
    const std::size_t before = f.memory.credentials->size();
    // Set only after the creation, whose own three set calls have to go through.
    f.keys.fail_set_call(failing_set);
    auto linked = make_new_link(*f.store, f.keys, f.data, made->coffer.coffer_id, f.clock);
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(linked.error().is<CofferLifeError::Secret>());
    // The total is back at its earlier value whether zero, one or two new secrets had been stored.
    EXPECT_EQ(f.memory.credentials->size(), before) << failing_set;
    EXPECT_EQ(f.store->get_owned_coffer(made->coffer.coffer_id).value(), made->coffer);
    EXPECT_TRUE(f.store->list_retired_coffers()->empty());
  }
}

TEST(MakeNewLink, AFailedReplaceTakesTheNewKeysBack) {
  LifeFixture f;
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  // All three new secrets are in place by the time this call fails, so the whole set has to be
  // taken back.
  f.store->fail("retire_and_replace_coffer", FaultyStateStore::busy());
  auto linked = make_new_link(*f.store, f.keys, f.data, made->coffer.coffer_id, f.clock);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "database error: database is locked");
  // Three old and three new secrets, less the three taken back: 6 - 3 = 3. The next check shows
  // that the old ones are those left.
  EXPECT_EQ(f.memory.credentials->size(), 3u);
  EXPECT_EQ(f.secrets_of(made->coffer.coffer_id), all);
  EXPECT_EQ(f.store->get_owned_coffer(made->coffer.coffer_id).value(), made->coffer);
}

// Taking back the new keys goes on past a delete that fails, so one failure
// does not orphan the others.
TEST(MakeNewLink, TakingBackGoesOnPastAFailedDelete) {
  LifeFixture f;
  platform::log::testing::CaptureLog log("warn");
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  f.store->fail("retire_and_replace_coffer", FaultyStateStore::busy());
  f.memory.credentials->fail_next(platform::secrets::MemoryCredentialStore::Op::Delete,
                                  {platform::secrets::CredentialErrorKind::PlatformFailure, "busy"});
  ASSERT_FALSE(make_new_link(*f.store, f.keys, f.data, made->coffer.coffer_id, f.clock).has_value());
  // Six secrets were stored and two of the three deletes succeed: 6 - 2 = 4.
  EXPECT_EQ(f.memory.credentials->size(), 4u);  // the old three and the new signing key
  EXPECT_EQ(log.count("the keys of a failed new link could not be deleted"), 1u);
}

TEST(MakeNewLink, FailuresAfterTheReplaceAreLoggedAndFinishedAtStart) {
  struct Case {
    const char* op;
    const char* warning;
  };
  // The first two faults strike before the marker is looked at, so nothing is deleted yet. The
  // third strikes when the old secrets and cache are already gone and only the retired row is
  // left, which makes finish_old_links repeat deletes that were done before.
  for (const Case& c : {Case{"list_retired_coffers", "the coffer's marker names its old link until the next start"},
                        Case{"list_owned_coffers", "the coffer's marker names its old link until the next start"},
                        Case{"delete_retired_coffer", "the old link's keys are deleted at the next start"}}) {
    LifeFixture f;
    platform::log::testing::CaptureLog log("warn");
    auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
    // The fault is limited to one call, so the list read below and the later finish_old_links get
    // through.
    f.store->fail(c.op, FaultyStateStore::busy(), 1);
    auto linked = make_new_link(*f.store, f.keys, f.data, made->coffer.coffer_id, f.clock);
    // The replace has gone through by then, so these faults must not turn the new link into an
    // error.
    ASSERT_TRUE(linked.has_value()) << c.op;
    EXPECT_TRUE(log.contains(c.warning)) << c.op;
    EXPECT_EQ(f.store->list_retired_coffers()->size(), 1u) << c.op;
    auto finished = finish_old_links(*f.store, f.keys, f.data);
    ASSERT_TRUE(finished.has_value()) << c.op;
    EXPECT_TRUE(finished->empty()) << c.op;
    EXPECT_TRUE(f.store->list_retired_coffers()->empty()) << c.op;
    EXPECT_EQ(f.secrets_of(made->coffer.coffer_id), none) << c.op;
  }
}

TEST(MakeNewLink, AnUnknownCofferIsNotFound) {
  LifeFixture f;
  auto linked = make_new_link(*f.store, f.keys, f.data, testing::fresh_id(), f.clock);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().is<CofferLifeError::NotFound>());
  // The row is looked up before anything is drawn or stored, so there is nothing to take back.
  EXPECT_EQ(f.memory.credentials->size(), 0u);
}

TEST(RefreshDriveMarker, FollowsAChainOfLinksToTheCurrentId) {
  LifeFixture f;
  const CofferId a = testing::fresh_id(), b = testing::fresh_id();
  OwnedCoffer row;
  row.coffer_id = testing::fresh_id();
  row.root_path = f.dir.path();
  row.kind = store::CofferKind::App;
  row.has_own_folder = true;
  // Identity a became b and b became the current id, so a marker naming a is two links behind.
  const std::vector<RetiredCoffer> retired{{a, b}, {b, row.coffer_id}};
  const std::vector<OwnedCoffer> owned{row};

  // Comparing the expected with a bool checks two things at once: that there was no error, and the
  // value.
  EXPECT_EQ(refresh_drive_marker(row, retired, owned), false);  // no marker
  ASSERT_TRUE(locks::write_drive_marker(row.root_path, a).has_value());
  EXPECT_EQ(refresh_drive_marker(row, retired, owned), true);
  EXPECT_EQ(marker_text(row.root_path), row.coffer_id.to_hex());
  // The marker now names the current id, so this call returns early and writes nothing.
  EXPECT_EQ(refresh_drive_marker(row, retired, owned), true);

  // A marker of an id that is no earlier identity of this coffer is left alone.
  const CofferId stranger = testing::fresh_id();
  ASSERT_TRUE(locks::write_drive_marker(row.root_path, stranger).has_value());
  EXPECT_EQ(refresh_drive_marker(row, retired, owned), false);
  EXPECT_EQ(marker_text(row.root_path), stranger.to_hex());
  // A loop in the pairs ends.
  const std::vector<RetiredCoffer> loop{{a, b}, {b, a}};
  // Neither walk reaches an owned row: each ends after two steps with null, and the answer is
  // false.
  EXPECT_EQ(refresh_drive_marker(row, loop, owned), false);

  OwnedCoffer plain = row;
  plain.has_own_folder = false;
  // The stranger's marker is still in the folder, yet the answer is true: without an own folder
  // the marker is not consulted. The Cli case below takes the same early return.
  EXPECT_EQ(refresh_drive_marker(plain, retired, owned), true);
  OwnedCoffer cli = row;
  cli.kind = store::CofferKind::Cli;
  EXPECT_EQ(refresh_drive_marker(cli, retired, owned), true);
}

TEST(FinishOldLinks, CleansIdentitiesOfRemovedCoffersAndLabelsFailures) {
  LifeFixture f;
  const OwnedCoffer gone = f.own_folder_coffer("Gone");
  const OwnedCoffer kept = f.own_folder_coffer("Kept");
  // Neither coffer has a marker at this point, so both new links leave a retired pair and the old
  // secrets behind.
  auto gone_new = make_new_link(*f.store, f.keys, f.data, gone.coffer_id, f.clock);
  f.clock.set(1'800'000'000'000);  // retired later, so listed second
  auto kept_new = make_new_link(*f.store, f.keys, f.data, kept.coffer_id, f.clock);
  ASSERT_TRUE(gone_new && kept_new);
  // Removing the new identity leaves a pair that leads to no owned coffer. Its clean-up then needs
  // no marker and its failure gets the label without a name.
  ASSERT_TRUE(remove_owned_coffer(*f.store, f.keys, f.data, gone_new->coffer.coffer_id, f.drive.hook()));
  // Lets the first loop confirm Kept; otherwise its old link would be skipped and no failure
  // reported for it.
  ASSERT_TRUE(locks::write_drive_marker(kept.root_path, kept.coffer_id).has_value());
  // The signing key is the first name deleted, so each clean-up stops at once and keeps its
  // retired row for the next run.
  f.keys.fail_delete_of(SecretName::signing_key(gone.coffer_id));
  f.keys.fail_delete_of(SecretName::signing_key(kept.coffer_id));

  auto finished = finish_old_links(*f.store, f.keys, f.data);
  ASSERT_TRUE(finished.has_value());
  ASSERT_EQ(finished->size(), 2u);
  // Failures come in the order of the retired pairs, which is why the clock was moved between the
  // two links.
  EXPECT_EQ((*finished)[0].first, "a removed coffer's old link");
  EXPECT_EQ((*finished)[1].first, "Kept's old link");
  EXPECT_TRUE((*finished)[1].second.is<CofferLifeError::Secret>());

  auto again = finish_old_links(*f.store, f.keys, f.data);
  ASSERT_TRUE(again.has_value());
  // This time the deletes go through. Kept's marker was rewritten in the first run, so it already
  // matches and the coffer is confirmed again.
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(f.store->list_retired_coffers()->empty());
  EXPECT_EQ(f.secrets_of(gone.coffer_id), none);
  EXPECT_EQ(f.secrets_of(kept.coffer_id), none);

  f.store->fail("list_retired_coffers", FaultyStateStore::busy());
  // An unreadable list is the error of the whole call and not an entry among the labelled
  // failures.
  EXPECT_TRUE(finish_old_links(*f.store, f.keys, f.data).error().is<CofferLifeError::Store>());
}

}  // namespace
}  // namespace lumbrel_core::coffer_life::new_link_test

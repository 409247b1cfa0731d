/*
 * Exercises the joined-row step against a SQLite state database in a temporary folder, wrapped in
 * a store that counts calls and can be told to fail. Each test builds its own fixture, joins a
 * coffer through the blocking function, with no coroutine involved, and reads the row back to see
 * what was written. The cases cover an unchanged folder, a new folder, a change of kind, a coffer
 * being forgotten, and a failure between two writes.
 */
#include "lumbrel-core/download/joined/joined.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::joined {
namespace {

using store::CofferKind;

struct JoinedFixture {
  // Declared before `store`, so it is destroyed after it: the fixture lets go of the database
  // before its directory goes away.
  platform::fs::testing::TempDir dir;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;
  CofferId id = CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
  JoinedFixture() {
    auto opened = store::sqlite::open_state_database(dir / "data");
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a database that does not open
    // ends the test by an exception.
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
  }
  std::expected<void, DownloadError> join(const std::filesystem::path& folder, CofferKind kind,
                                          std::uint64_t now = 1000) {
    return join_coffer_row(*store, id, folder, now, kind);
  }
  // Both `value()` calls throw, so a store error or a missing row fails the test at once instead
  // of giving a default row.
  store::JoinedCoffer row() { return store->get_joined_coffer(id).value().value(); }
  // Puts the coffer in the state of a finished version 4 with one downloaded file. A failing
  // ASSERT in here returns from this helper only; the calling test goes on.
  void complete_with_a_file() {
    ASSERT_TRUE(store->raise_record_floor({id, 4, {}}));
    ASSERT_TRUE(store->set_completed(id, {4, {}}));
    const store::DownloadedFile file{.path = "a", .saved_as = "a", .size = 1};
    ASSERT_TRUE(store->record_downloaded_file(id, std::span(&file, 1)));
  }
};

TEST(JoinedCoffer, FirstReceiptThenTheSameFolderChangesNothing) {
  JoinedFixture f;
  ASSERT_TRUE(f.join("/media/in", CofferKind::App, 1234));
  const auto row = f.row();
  EXPECT_EQ(row.output_dir, "/media/in");
  EXPECT_EQ(row.joined_at_ms, 1234u);
  EXPECT_EQ(row.kind, CofferKind::App);
  EXPECT_FALSE(row.completed.has_value());
  EXPECT_FALSE(row.paused);

  // The time differs on purpose: whole-row equality then also shows that `joined_at_ms` stays at
  // 1234 and does not become 9999.
  ASSERT_TRUE(f.join("/media/in", CofferKind::App, 9999));
  EXPECT_EQ(f.row(), row);
  EXPECT_EQ(f.store->calls("set_output_dir"), 0);
  EXPECT_EQ(f.store->calls("update_joined_coffer"), 0);
}

TEST(JoinedCoffer, ANewFolderIsReceivedAnew) {
  JoinedFixture f;
  ASSERT_TRUE(f.join("/media/in", CofferKind::App));
  f.complete_with_a_file();
  auto moved = f.join("/media/elsewhere", CofferKind::App);
  ASSERT_TRUE(moved) << moved.error().message();
  // Version 4 and the record of file "a" belonged to the old folder. Had either survived the move,
  // the coffer could pass for already received in a folder that holds nothing yet.
  EXPECT_EQ(f.row().output_dir, "/media/elsewhere");
  EXPECT_FALSE(f.row().completed.has_value());
  EXPECT_TRUE(f.store->list_downloaded_files(f.id).value().empty());
}

TEST(JoinedCoffer, KindsAndForgetting) {
  JoinedFixture f;
  ASSERT_TRUE(f.join("/media/cli", CofferKind::Cli));
  // The app takes over a command-line coffer, folder and kind.
  ASSERT_TRUE(f.join("/media/app", CofferKind::App));
  EXPECT_EQ(f.row().kind, CofferKind::App);
  EXPECT_EQ(f.row().output_dir, "/media/app");
  // The command-line client never takes over the app's.
  auto refused = f.join("/media/cli", CofferKind::Cli);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Lumbrel (the app) receives this coffer, into /media/app; use the app, or forget the coffer there first");
  EXPECT_EQ(f.row().output_dir, "/media/app");

  // The row still exists after this, but in a state both functions refuse: the join fails even for
  // the same folder and kind, and the round state reports the coffer as absent.
  ASSERT_TRUE(f.store->update_joined_coffer(f.id, {store::JoinedChange::Forget{}}));
  auto forgetting = f.join("/media/app", CofferKind::App);
  ASSERT_FALSE(forgetting);
  EXPECT_EQ(forgetting.error().message(),
            "this coffer is being forgotten by Lumbrel (the app); open the app to finish that, then try again");
  auto read = read_round_state_now(*f.store, f.id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "this coffer is not in the database");
}

TEST(JoinedCoffer, RoundStateAndStoreFailures) {
  JoinedFixture f;
  ASSERT_TRUE(f.join("/media/in", CofferKind::App));
  auto start = read_round_state_now(*f.store, f.id);
  ASSERT_TRUE(start);
  // Joining alone accepts no record, so a fresh row comes without a floor.
  EXPECT_FALSE(start->floor.has_value());
  f.complete_with_a_file();
  start = read_round_state_now(*f.store, f.id);
  ASSERT_TRUE(start && start->floor);
  EXPECT_EQ(start->floor->highest_seq, 4u);
  EXPECT_EQ(start->joined.completed->seq, 4u);

  // A failing floor read fails the whole round state, with the store's own message, so it cannot
  // be mistaken for a coffer without a floor.
  f.store->fail("get_record_floor", f.store->busy(), 1);
  EXPECT_EQ(read_round_state_now(*f.store, f.id).error().message(), f.store->busy().message());
  // A failure in the kind step keeps the new folder (separate transactions).
  ASSERT_TRUE(f.store->set_output_dir(f.id, "/media/in"));
  // With the row turned back to a command-line one, the join below has both a folder and a kind to
  // change.
  ASSERT_TRUE(f.store->update_joined_coffer(f.id, {store::JoinedChange::Kind{CofferKind::Cli}}));
  f.store->fail("update_joined_coffer", f.store->busy(), 1);
  EXPECT_FALSE(f.join("/media/new", CofferKind::App));
  EXPECT_EQ(f.row().output_dir, "/media/new");
  EXPECT_EQ(f.row().kind, CofferKind::Cli);
}

}  // namespace
}  // namespace lumbrel_core::download::joined

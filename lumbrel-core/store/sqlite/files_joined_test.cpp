/*
 * Checks how a store keeps the files of owned coffers and the whole life of joined ones:
 * insertion, changes, completed versions, report counters and the two steps of forgetting. Most
 * steps go through the store's calls and are read back the same way; a raw connection sets up
 * invalid rows and counters and counts what a deletion leaves. Order matters in the joined tests:
 * a record floor must be raised before a version is completed, and a coffer must be marked as
 * forgotten before it is deleted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lumbrel-core/store/sqlite/testing.hpp"

namespace lumbrel_core::store::sqlite::files_joined_test {
namespace {

using namespace testing;
using errors::StoreError;

constexpr std::uint64_t two_63 = 9'223'372'036'854'775'808ULL;
// The largest number SQLite's signed 64-bit integer holds. Tests store it to show that the limit
// itself is accepted and refusal starts one above.
constexpr std::uint64_t max_63 = two_63 - 1;
const std::string corrupt_prefix = "the database contains invalid data: ";

// The stamps and the blob hash are fixed, so records compare with ==. The plaintext hash is
// optional and can be left out with nullopt.
OwnedFile file(std::string path, std::uint64_t size = 10, std::optional<Hash> plain = bytes32(4)) {
  return OwnedFile{std::move(path), size, 20, 30, bytes32(3), plain};
}

// Keeps the order of the records, so comparing the result also checks the order the store lists
// them in.
std::vector<std::string> paths_of(const std::vector<OwnedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

struct OwnedFilesTest : ::testing::Test {
  StoreFixture f;
  CofferId id = new_key();
  void SetUp() override { ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id))); }
  std::vector<std::string> stored() { return paths_of(f.store->list_owned_files(id).value()); }
};

TEST_F(OwnedFilesTest, AreListedInByteOrderAndReplacedByPath) {
  EXPECT_TRUE(f.store->list_owned_files(new_key()).value().empty());
  // In bytes the space is 0x20, the slash 0x2F and the zero 0x30, which gives "a b", "a/b", "a0".
  // "a0" is in the list twice, first with size 10 and then with size 5.
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("a0"), file("a/b"), file("a b"), file("a0", 5)}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a b", "a/b", "a0"}));
  EXPECT_EQ(f.store->list_owned_files(id).value()[2].size, 5u);  // the later of one path wins
  // The row is replaced whole: the plaintext hash it had before is gone, not kept from the old
  // row.
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("a b", max_63, std::nullopt)}));
  EXPECT_EQ(f.store->list_owned_files(id).value()[0], file("a b", max_63, std::nullopt));
  // The stamp's inode is kept beside its change time.
  OwnedFile stamped = file("a/b");
  stamped.inode = max_63;
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{stamped}));
  EXPECT_EQ(f.store->list_owned_files(id).value()[1], stamped);
  ASSERT_TRUE(f.store->upsert_owned_file(id, {}));

  int calls = 0;
  // The callback stops the walk by returning true. It does so on its first call, so one of the
  // three rows is seen.
  ASSERT_TRUE(f.store->for_each_owned_file(id, [&](const OwnedFile&) { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(OwnedFilesTest, AValueTooLargeRefusesTheWholeList) {
  const struct {
    OwnedFile bad;
    std::string message;
  } cases[] = {
      {file("x", two_63), "file size 9223372036854775808 is too large to store"},
      {OwnedFile{"x", 1, two_63, 0, bytes32(1), {}}, "mtime 9223372036854775808 is too large to store"},
      {OwnedFile{"x", 1, 0, two_63, bytes32(1), {}}, "ctime 9223372036854775808 is too large to store"},
      {OwnedFile{"x", 1, 0, 0, bytes32(1), {}, two_63}, "inode 9223372036854775808 is too large to store"},
  };
  for (const auto& c : cases) {
    // The valid "ok" comes first in each list. That nothing is stored after the loop shows that a
    // list is written whole or not at all.
    auto r = f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("ok"), c.bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(OwnedFilesTest, DeleteAndPruneChangeOnlyWhatTheyName) {
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("a/b"), file("c"), file("d")}));
  // A path that is not there is no error.
  ASSERT_TRUE(f.store->delete_owned_file(id, std::vector<std::string>{"c", "nothing"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a/b", "d"}));
  // The list names what stays. "A/b" does not save "a/b", because paths are compared byte for
  // byte, and "gone" adds no row.
  ASSERT_TRUE(f.store->prune_owned_files(id, std::vector<std::string>{"A/b", "d", "gone"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"d"}));
  // Keeping nothing deletes the coffer's remaining rows, so an empty list is not harmless here.
  ASSERT_TRUE(f.store->prune_owned_files(id, {}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(OwnedFilesTest, PruneKeepsWhatItIsGivenInAnyOrder) {
  // Byte order puts "B" before "a" and "a/b" before "a0": the order a pass keeps.
  const std::vector<std::string> all{"B", "a", "a/b", "a0", "b", "\xC3\xA9"};
  // The first two cases give the same names in sorted and in reverse order and must leave the same
  // rows. "zz" and "0" have no row: "zz" falls between "b" and the last name, and "0" sorts before
  // all six and stands last in its list.
  const struct {
    std::vector<std::string> keep;
    std::vector<std::string> left;
  } cases[] = {
      {{"B", "a/b", "\xC3\xA9"}, {"B", "a/b", "\xC3\xA9"}},
      {{"\xC3\xA9", "a/b", "B"}, {"B", "a/b", "\xC3\xA9"}},
      {{"a", "a0", "zz"}, {"a", "a0"}},
      {{"a0", "a", "0"}, {"a", "a0"}},
      {all, all},
  };
  for (const auto& c : cases) {
    std::vector<OwnedFile> rows;
    for (const auto& p : all) rows.push_back(file(p));
    // Puts back the rows the case before pruned, so each case starts with all six.
    ASSERT_TRUE(f.store->upsert_owned_file(id, rows));
    ASSERT_TRUE(f.store->prune_owned_files(id, c.keep));
    EXPECT_EQ(stored(), c.left) << c.keep.front();
  }
}

TEST_F(OwnedFilesTest, WritesNeedAShownCofferButReadsDoNot) {
  ASSERT_TRUE(f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("a")}));
  ASSERT_TRUE(f.store->set_removing(id));
  // The empty list is refused too: for owned files the coffer is checked even when there is
  // nothing to write.
  const std::function<StoreResult<void>()> writes[] = {
      [&] { return f.store->upsert_owned_file(id, std::vector<OwnedFile>{file("b")}); },
      [&] { return f.store->upsert_owned_file(id, {}); },
      [&] { return f.store->delete_owned_file(id, std::vector<std::string>{"a"}); },
      [&] { return f.store->prune_owned_files(id, {}); },
  };
  for (const auto& w : writes) EXPECT_EQ(w().error().message(), "this coffer is not in the database");
  EXPECT_EQ(stored(), (std::vector<std::string>{"a"}));
}

TEST_F(OwnedFilesTest, InvalidRowsAreCorrupt) {
  const struct {
    std::string values;
    std::string text;
  } cases[] = {
      {"-1, 0, 0, " + sql_blob(bytes32(1)) + ", NULL", "negative size"},
      {"0, -1, 0, " + sql_blob(bytes32(1)) + ", NULL", "negative mtime_ns"},
      {"0, 0, -1, " + sql_blob(bytes32(1)) + ", NULL", "negative ctime_ns"},
      {"0, 0, 0, x'01', NULL", "blob_hash is not 32 bytes"},
      {"0, 0, 0, " + sql_blob(bytes32(1)) + ", x'02'", "plaintext_hash is not 32 bytes"},
  };
  auto raw = f.raw(false);
  for (const auto& c : cases) {
    // The values follow the table's column order, since the INSERT names no columns. Deleting
    // first leaves one row, with one bad value, for each case.
    exec(raw, "DELETE FROM owned_files; INSERT INTO owned_files VALUES (" + sql_blob(id) + ", 'p', " + c.values + ", 0)");
    EXPECT_EQ(f.store->list_owned_files(id).error().message(), corrupt_prefix + c.text);
  }
  // Records handed out before the bad row stay handed out.
  exec(raw, "INSERT INTO owned_files VALUES (" + sql_blob(id) + ", 'a', 1, 1, 1, " + sql_blob(bytes32(1)) + ", NULL, 0)");
  int seen = 0;
  // Returning false goes on to the next row. "a" sorts before the invalid "p" left by the last
  // case, so it is handed out once before the walk fails.
  EXPECT_FALSE(f.store->for_each_owned_file(id, [&](const OwnedFile&) { return ++seen, false; }));
  EXPECT_EQ(seen, 1);
}

// ---- joined coffers

TEST(JoinedCoffers, AreStoredListedAndEndTheirWait) {
  StoreFixture f;
  // Joined at 7 but inserted first, so the list below can put it last just by its join time.
  auto a = joined_coffer(new_key(), 7);
  a.completed = CompletedVersion{max_63, bytes32(8)};
  a.paused = true;
  a.kind = CofferKind::Cli;
  a.name = std::nullopt;
  // The link waits for the same coffer, and inserting the joined coffer removes it.
  ASSERT_TRUE(f.store->add_waiting_link(a.coffer_id, 1));
  ASSERT_TRUE(f.store->insert_joined_coffer(a));
  EXPECT_TRUE(f.store->list_waiting_links().value().empty());
  EXPECT_EQ(f.store->get_joined_coffer(a.coffer_id).value(), a);
  auto b = joined_coffer(new_key(), 5);
  auto c = joined_coffer(new_key(), 5);
  ASSERT_TRUE(f.store->insert_joined_coffer(b));
  ASSERT_TRUE(f.store->insert_joined_coffer(c));
  const auto list = f.store->list_joined_coffers().value();
  ASSERT_EQ(list.size(), 3u);
  // These two share the join time 5, and the smaller id comes first. The keys are new in each run,
  // so the test has to work out which one that is.
  EXPECT_EQ(list[0], b.coffer_id < c.coffer_id ? b : c);
  EXPECT_EQ(list[2], a);

  // Marking the coffer hides it but keeps its row. Joining again under the same id is refused as
  // long as that row exists, even with another folder.
  ASSERT_TRUE(f.store->update_joined_coffer(b.coffer_id, {JoinedChange::Forget{}}));
  ASSERT_TRUE(f.store->add_waiting_link(new_key(), 1));
  auto again = b;
  again.output_dir = "/elsewhere";
  EXPECT_EQ(f.store->insert_joined_coffer(again).error().message(), "this coffer is already in the database");
}

// Each bad value comes with a new key, so the refusal cannot be due to a coffer already stored.
TEST(JoinedCoffers, WriteChecksComeFirst) {
  StoreFixture f;
  auto j = joined_coffer(new_key());
  j.joined_at_ms = two_63;
  EXPECT_EQ(f.store->insert_joined_coffer(j).error().message(), "time 9223372036854775808 ms is too large to store");
  j = joined_coffer(new_key());
  j.completed = CompletedVersion{two_63, bytes32(1)};
  EXPECT_EQ(f.store->insert_joined_coffer(j).error().message(), "seq 9223372036854775808 is too large to store");
  j = joined_coffer(new_key());
  // The byte FF cannot occur in UTF-8, so this path cannot be stored as text.
  j.output_dir = std::string("/\xff");
  EXPECT_TRUE(f.store->insert_joined_coffer(j).error().is<StoreError::NonUtf8Path>());
  EXPECT_TRUE(f.store->list_joined_coffers().value().empty());
}

TEST(JoinedCoffers, ForgettingHidesThenDeletesKeepingTheFloor) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(id)));
  // Deleting takes two steps, and a coffer not yet marked is refused. An unknown one gets the same
  // kind of error, not CofferNotFound.
  EXPECT_EQ(f.store->delete_joined_coffer(id).error().message(),
            "inconsistent data: only a received coffer marked as being forgotten is forgotten");
  EXPECT_TRUE(f.store->delete_joined_coffer(new_key()).error().is<StoreError::Inconsistent>());
  ASSERT_TRUE(f.store->raise_record_floor({id, 4, bytes32(4)}));
  ASSERT_TRUE(f.store->record_downloaded_file(id, std::vector<DownloadedFile>{{"a", "a", 1, 1, 1, bytes32(1)}}));
  ASSERT_TRUE(f.store->set_left_out(id, std::vector<std::string>{"x"}));
  // The function is given the current claims and answers with new ones; this one ignores what it
  // is given.
  ASSERT_TRUE(f.store->put_space_claim([&](std::span<const SpaceClaim>) {
    return std::vector<SpaceClaim>{{id, ClaimKind::Download, "dev:1", 1}, {id, ClaimKind::Scratch, "dev:1", 1},
                                   {id, ClaimKind::Cache, "dev:1", 1}};
  }));

  ASSERT_TRUE(f.store->update_joined_coffer(id, {JoinedChange::Forget{}}));
  EXPECT_EQ(f.store->get_joined_coffer(id).value(), std::nullopt);
  EXPECT_TRUE(f.store->list_joined_coffers().value().empty());
  // From here on the coffer is found through this list alone, which is how a deletion that was cut
  // short can be taken up again.
  EXPECT_EQ(f.store->list_forgetting_joined_coffers().value().size(), 1u);
  // While it is being forgotten, the coffer is unknown to all of these calls. That holds for a
  // second Forget and for an empty list of left out names as well.
  const std::function<StoreResult<void>()> refused[] = {
      [&] { return f.store->set_output_dir(id, "/x"); },
      [&] { return f.store->update_joined_coffer(id, {JoinedChange::Forget{}}); },
      [&] { return f.store->update_joined_coffer(id, {JoinedChange::Name{"n"}}); },
      [&] { return f.store->update_joined_coffer(id, {JoinedChange::Kind{CofferKind::Cli}}); },
      [&] { return f.store->update_joined_coffer(id, {JoinedChange::Paused{true}}); },
      [&] { return f.store->update_joined_coffer(id, {JoinedChange::OutputDir{"/y"}}); },
      [&] { return f.store->set_completed(id, {1, bytes32(1)}); },
      [&]() -> StoreResult<void> {
        // This call answers a number, so the result is reduced to success or error to fit the
        // table.
        auto r = f.store->next_report_counter(id, 1);
        if (!r) return std::unexpected(r.error());
        return {};
      },
      [&] { return f.store->record_downloaded_file(id, std::vector<DownloadedFile>{{"b", "b", 1, 1, 1, bytes32(1)}}); },
      [&] { return f.store->set_left_out(id, {}); },
  };
  for (const auto& op : refused) EXPECT_TRUE(op().error().is<StoreError::CofferNotFound>());

  ASSERT_TRUE(f.store->delete_joined_coffer(id));
  auto raw = f.raw();
  // Counted in the tables themselves, because the store's lists would hide leftovers of a coffer
  // it no longer knows.
  for (const char* t : {"joined_coffers", "downloaded_files", "joined_left_out"}) {
    EXPECT_EQ(count(raw, std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(f.store->list_space_claims().value().size(), 1u);  // the cache claim stays
  // The floor outlives the coffer, so after joining again a record numbered 4 or lower is still
  // refused as not newer.
  EXPECT_EQ(f.store->get_record_floor(id).value(), (RecordFloor{4, bytes32(4)}));
}

TEST(JoinedCoffers, CompletionNeedsAnAcceptedRecord) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(id)));
  const std::string never = "inconsistent data: a download completed for a record that was never accepted";
  // No floor exists yet, which counts the same as a floor that is too low: below, floor 4 refuses
  // version 5 with the same message.
  EXPECT_EQ(f.store->set_completed(id, {5, bytes32(5)}).error().message(), never);
  ASSERT_TRUE(f.store->raise_record_floor({id, 4, bytes32(4)}));
  EXPECT_EQ(f.store->set_completed(id, {5, bytes32(5)}).error().message(), never);
  ASSERT_TRUE(f.store->raise_record_floor({id, 5, bytes32(5)}));
  // The hash differs from the one in the floor and is accepted, so just the numbers are compared.
  ASSERT_TRUE(f.store->set_completed(id, {5, bytes32(9)}));
  // Any number up to the floor will do, and the completed version may go back: 3 replaces 5.
  ASSERT_TRUE(f.store->set_completed(id, {3, bytes32(3)}));
  EXPECT_EQ(f.store->get_joined_coffer(id).value()->completed, (CompletedVersion{3, bytes32(3)}));
  EXPECT_EQ(f.store->set_completed(id, {two_63, bytes32(1)}).error().message(),
            "seq 9223372036854775808 is too large to store");
  const auto stranger = new_key();
  ASSERT_TRUE(f.store->raise_record_floor({stranger, 9, bytes32(9)}));
  // The floor of 9 would allow version 1, but this key was never joined, so the coffer is what is
  // missing.
  EXPECT_TRUE(f.store->set_completed(stranger, {1, bytes32(1)}).error().is<StoreError::CofferNotFound>());
}

TEST(JoinedCoffers, AnotherFolderForgetsWhatWasThereAMovedOneKeepsIt) {
  StoreFixture f;
  const auto id = new_key();
  const auto other = new_key();
  // Both coffers get the same rows, so the second one shows that a change of folder touches just
  // the coffer it is made for.
  for (const auto& c : {id, other}) {
    ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(c)));
    ASSERT_TRUE(f.store->raise_record_floor({c, 2, bytes32(2)}));
    ASSERT_TRUE(f.store->set_completed(c, {2, bytes32(2)}));
    ASSERT_TRUE(f.store->record_downloaded_file(c, std::vector<DownloadedFile>{{"a", "a", 1, 1, 1, bytes32(1)}}));
  }
  ASSERT_TRUE(f.store->set_left_out(id, std::vector<std::string>{"skip"}));
  // This change says that the folder itself moved with its files, so the completed version and the
  // file rows stay true.
  ASSERT_TRUE(f.store->update_joined_coffer(id, {JoinedChange::OutputDir{"/moved"}}));
  auto j = f.store->get_joined_coffer(id).value().value();
  EXPECT_EQ(j.output_dir, "/moved");
  EXPECT_TRUE(j.completed);
  EXPECT_EQ(f.store->list_downloaded_files(id).value().size(), 1u);

  // A different folder holds none of the files, so the completed version and the file rows go. The
  // left out names stay, since they do not depend on the folder.
  ASSERT_TRUE(f.store->set_output_dir(id, "/fresh"));
  j = f.store->get_joined_coffer(id).value().value();
  EXPECT_EQ(j.output_dir, "/fresh");
  EXPECT_FALSE(j.completed);
  EXPECT_TRUE(f.store->list_downloaded_files(id).value().empty());
  EXPECT_EQ(f.store->list_downloaded_files(other).value().size(), 1u);
  EXPECT_EQ(f.store->list_left_out(id).value(), (std::vector<std::string>{"skip"}));
  EXPECT_TRUE(f.store->set_output_dir(id, std::string("/\xff")).error().is<StoreError::NonUtf8Path>());

  ASSERT_TRUE(f.store->update_joined_coffer(id, {JoinedChange::Name{"Named"}}));
  ASSERT_TRUE(f.store->update_joined_coffer(id, {JoinedChange::Kind{CofferKind::Cli}}));
  ASSERT_TRUE(f.store->update_joined_coffer(id, {JoinedChange::Paused{true}}));
  j = f.store->get_joined_coffer(id).value().value();
  EXPECT_EQ(j.name, "Named");
  EXPECT_EQ(j.kind, CofferKind::Cli);
  EXPECT_TRUE(j.paused);
}

// The next counter is the clock or one more than the last counter, whichever is larger, and it is
// stored for the next call.
TEST(JoinedCoffers, ReportCountersRiseAboveTheClockAndTheLastOne) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(id)));
  auto raw = f.raw();
  exec(raw, "UPDATE joined_coffers SET report_counter = 7");
  // The last counter is 7 and the clock says 3, so the answer is 8. Taking the clock alone would
  // go back, and a reader's report with a lower counter is dropped as stale.
  EXPECT_EQ(f.store->next_report_counter(id, 3).value(), 8u);
  EXPECT_EQ(f.store->next_report_counter(id, 1'700'000'000'000).value(), 1'700'000'000'000u);
  // The clock has not moved since the last call, so the counter goes one past it.
  EXPECT_EQ(f.store->next_report_counter(id, 1'700'000'000'000).value(), 1'700'000'000'001u);
  EXPECT_EQ(f.store->next_report_counter(id, two_63).error().message(),
            "time 9223372036854775808 ms is too large to store");
  // Set to the largest value that fits, so the next one would be 2^63 and is refused instead of
  // wrapping.
  exec(raw, "UPDATE joined_coffers SET report_counter = 9223372036854775807");
  EXPECT_EQ(f.store->next_report_counter(id, 1).error().message(), "seq 9223372036854775808 is too large to store");
  EXPECT_TRUE(f.store->next_report_counter(new_key(), 1).error().is<StoreError::CofferNotFound>());
}

TEST(JoinedCoffers, InvalidRowsAreCorrupt) {
  const auto key = new_key();
  // The completed number and its hash must be set together or both be NULL; the first case has a
  // number without a hash.
  const struct {
    std::string values;
    std::string text;
  } cases[] = {
      {sql_blob(key) + ", 5, NULL, 1, 'cli'", "half-set completed manifest"},
      {sql_blob(key) + ", -5, " + sql_blob(bytes32(1)) + ", 1, 'cli'", "negative completed_seq"},
      {sql_blob(key) + ", 5, x'01', 1, 'cli'", "completed_manifest_hash is not 32 bytes"},
      {sql_blob(not_a_key()) + ", NULL, NULL, 1, 'cli'", "invalid coffer_id"},
      {sql_blob(key) + ", NULL, NULL, -1, 'cli'", "negative joined_at_ms"},
      {sql_blob(key) + ", NULL, NULL, 1, 'gui'", "kind gui"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh store, so the one row in it is the row under test.
    StoreFixture f;
    auto raw = f.raw(false);
    exec(raw, "INSERT INTO joined_coffers (coffer_id, completed_seq, completed_manifest_hash, joined_at_ms, kind, "
              "output_dir) VALUES (" + c.values + ", '/o')");
    EXPECT_EQ(f.store->list_joined_coffers().error().message(), corrupt_prefix + c.text);
  }
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite::files_joined_test

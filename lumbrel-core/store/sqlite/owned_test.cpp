/*
 * Exercises the owned-coffer and retired-coffer methods of the store against an SQLite database,
 * by their results and often by the exact error message. Coffers are written through f.store and
 * read back through it, while a raw connection plants and counts rows where a test has to see or
 * fill the tables directly. Together the tests pin the order of the write checks, the seq that
 * only rises, removal in two steps and the swap to a new id. The last one goes round the write
 * checks by inserting bad rows itself, so that the read checks have to answer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lumbrel-core/store/sqlite/testing.hpp"

namespace lumbrel_core::store::sqlite {
namespace {

using namespace testing;
using errors::StoreError;

// Integers in SQLite are signed 64-bit, so 2^63 is the first value that cannot be stored and 2^63
// - 1 the last that can.
constexpr std::uint64_t two_63 = 9'223'372'036'854'775'808ULL;
constexpr std::uint64_t max_63 = two_63 - 1;
const std::string corrupt_prefix = "the database contains invalid data: ";

TEST(OwnedCoffers, AreStoredWholeAndListedByTimeThenId) {
  StoreFixture f;
  auto a = owned_coffer(new_key(), 5);
  // The highest seq that fits, with a record of the same seq as the write checks demand. Comparing
  // the whole coffer after the read covers its fields at once.
  a.last_signed_seq = max_63;
  a.latest_record = record_of(a.coffer_id, max_63);
  a.drive_letter = 'Q';
  a.latest_partial = true;
  a.node_id = bytes32(9);
  a.image_path = "/images/a.img";
  a.sharing_wanted = false;
  a.has_own_folder = false;
  a.kind = CofferKind::Cli;
  ASSERT_TRUE(f.store->insert_owned_coffer(a));
  EXPECT_EQ(f.store->get_owned_coffer(a.coffer_id).value(), a);

  // Inserted after a but with the earlier time 3, so a list in insertion order would fail; the
  // equal times leave the id to decide between b and c.
  auto b = owned_coffer(new_key(), 3);
  auto c = owned_coffer(new_key(), 3);
  ASSERT_TRUE(f.store->insert_owned_coffer(b));
  ASSERT_TRUE(f.store->insert_owned_coffer(c));  // two without a node id
  auto list = f.store->list_owned_coffers().value();
  ASSERT_EQ(list.size(), 3u);
  // Which of the two keys is lower is not known beforehand, so the expected order is worked out
  // from them.
  const bool b_first = b.coffer_id < c.coffer_id;
  EXPECT_EQ(list[0], b_first ? b : c);
  EXPECT_EQ(list[1], b_first ? c : b);
  EXPECT_EQ(list[2], a);
  EXPECT_EQ(f.store->get_owned_coffer(new_key()).value(), std::nullopt);
}

TEST(OwnedCoffers, WriteChecksRefuseBeforeAnyStatement) {
  // Each case makes one change to a valid coffer, or one matching pair of changes, and the message
  // tells which check refused it. In the first, seq 2^63 also lacks a record, but the seq check
  // runs earlier and its message wins.
  const struct {
    std::function<void(OwnedCoffer&)> change;
    std::string message;
  } cases[] = {
      {[](OwnedCoffer& c) { c.last_signed_seq = two_63; }, "seq 9223372036854775808 is too large to store"},
      {[](OwnedCoffer& c) { c.drive_letter = 'a'; }, "inconsistent data: a drive letter must be A to Z"},
      {[](OwnedCoffer& c) { c.created_at_ms = two_63; }, "time 9223372036854775808 ms is too large to store"},
      {[](OwnedCoffer& c) { c.root_path = std::string("/r/\xc3"); }, "path is not valid UTF-8: /r/\xef\xbf\xbd"},
      {[](OwnedCoffer& c) { c.last_signed_seq = 3; },
       "inconsistent data: a coffer that has signed must keep its latest record"},
      {[](OwnedCoffer& c) {
         // The record's seq fits, so only the foreign coffer id can be refused.
         c.last_signed_seq = 3;
         c.latest_record = record_of(new_key(), 3);
       },
       "inconsistent data: record belongs to another coffer"},
      {[](OwnedCoffer& c) {
         c.last_signed_seq = 3;
         c.latest_record = record_of(c.coffer_id, 4);
       },
       "inconsistent data: record seq differs from last_signed_seq"},
      {[](OwnedCoffer& c) { c.image_path = std::string("/i/\xff"); }, "path is not valid UTF-8: /i/\xef\xbf\xbd"},
  };
  StoreFixture f;
  // A stored coffer gives retire_and_replace_coffer something to replace, so its refusal can't be
  // for a missing old id.
  const auto old = owned_coffer(new_key());
  ASSERT_TRUE(f.store->insert_owned_coffer(old));
  for (const auto& c : cases) {
    auto coffer = owned_coffer(new_key());
    c.change(coffer);
    auto r = f.store->insert_owned_coffer(coffer);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The replacement goes through the same checks as an insert, so the same message is due from
    // both.
    auto retire = f.store->retire_and_replace_coffer(old.coffer_id, coffer, 1);
    ASSERT_FALSE(retire);
    EXPECT_EQ(retire.error().message(), c.message);
  }
  // Only old is left: no refused coffer was written, and old was not retired.
  EXPECT_EQ(f.store->list_owned_coffers().value().size(), 1u);
}

TEST(OwnedCoffers, TakenIdsAndNodeIdsAreCofferExists) {
  StoreFixture f;
  auto a = owned_coffer(new_key());
  a.node_id = bytes32(1);
  ASSERT_TRUE(f.store->insert_owned_coffer(a));
  EXPECT_TRUE(f.store->insert_owned_coffer(a).error().is<StoreError::CofferExists>());
  // A new coffer id with a node id already in use is refused in the same way as a taken coffer id.
  auto b = owned_coffer(new_key());
  b.node_id = bytes32(1);
  EXPECT_EQ(f.store->insert_owned_coffer(b).error().message(), "this coffer is already in the database");
}

TEST(OwnedCoffers, SignedSeqOnlyRises) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  // The new coffer stands below seq 7, so this is accepted; seq, record and partial flag must all
  // change with it.
  ASSERT_TRUE(f.store->save_signed_record(record_of(id, 7), true));
  auto got = f.store->get_owned_coffer(id).value().value();
  EXPECT_EQ(got.last_signed_seq, 7u);
  EXPECT_EQ(got.latest_record, record_of(id, 7));
  EXPECT_TRUE(got.latest_partial);

  // Equal counts as not newer, so a second record for seq 7 can't replace the first.
  auto same = f.store->save_signed_record(record_of(id, 7), false);
  EXPECT_EQ(same.error().message(), "seq 7 is not newer than 7, the one already stored");
  EXPECT_EQ(f.store->save_signed_record(record_of(id, 2), false).error().message(),
            "seq 2 is not newer than 7, the one already stored");
  ASSERT_TRUE(f.store->save_signed_record(record_of(id, 8), false));
  got = f.store->get_owned_coffer(id).value().value();
  EXPECT_EQ(got.last_signed_seq, 8u);
  EXPECT_FALSE(got.latest_partial);

  // An unknown coffer and an old seq both update no row; the SELECT after the UPDATE is what tells
  // them apart.
  EXPECT_TRUE(f.store->save_signed_record(record_of(new_key(), 1), false).error().is<StoreError::CofferNotFound>());
  // Refused for its size, before it is compared with the stored 8.
  EXPECT_EQ(f.store->save_signed_record(record_of(id, two_63), false).error().message(),
            "seq 9223372036854775808 is too large to store");
  ASSERT_TRUE(f.store->save_signed_record(record_of(id, max_63), false));
  EXPECT_EQ(f.store->get_owned_coffer(id).value()->last_signed_seq, max_63);
}

TEST(OwnedCoffers, SettersChangeOneShownCoffer) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  ASSERT_TRUE(f.store->set_root_path(id, "/new/root"));
  ASSERT_TRUE(f.store->set_drive_letter(id, 'Z'));
  ASSERT_TRUE(f.store->rename_owned_coffer(id, "Renamed"));
  ASSERT_TRUE(f.store->set_sharing_wanted(id, false));
  ASSERT_TRUE(f.store->set_image_path(id, "/img"));
  auto got = f.store->get_owned_coffer(id).value().value();
  EXPECT_EQ(got.root_path, "/new/root");
  EXPECT_EQ(got.drive_letter, 'Z');
  EXPECT_EQ(got.name, "Renamed");
  EXPECT_FALSE(got.sharing_wanted);
  EXPECT_EQ(got.image_path, std::filesystem::path("/img"));
  ASSERT_TRUE(f.store->set_drive_letter(id, std::nullopt));
  EXPECT_EQ(f.store->get_owned_coffer(id).value()->drive_letter, std::nullopt);
  EXPECT_EQ(f.store->set_drive_letter(id, 'a').error().message(), "inconsistent data: a drive letter must be A to Z");
  // The two bad paths fail at different places: invalid UTF-8 is refused while the path is turned
  // into text, but an empty path is valid text and is refused by the database itself.
  EXPECT_TRUE(f.store->set_root_path(id, std::string("/\xff")).error().is<StoreError::NonUtf8Path>());
  EXPECT_TRUE(f.store->set_image_path(id, "").error().is<StoreError::Sqlite>());
}

TEST(OwnedCoffers, RemovalHidesTheCofferThenDeletesItsRowsButNotItsFloorOrRetirement) {
  StoreFixture f;
  const auto id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id)));
  auto raw = f.raw();
  const std::string i = sql_blob(id);
  const std::string h = sql_blob(bytes32(3));
  // One row for the coffer in each table that deletion clears, and two that must outlive it: its
  // record floor, and a retired coffer h that names id as its replacement.
  exec(raw, "INSERT INTO owned_files VALUES (" + i + ", 'a', 1, 1, 1, " + h + ", NULL, 0);" +
                "INSERT INTO linked_entries VALUES (" + i + ", 'docs', '/d', 1, NULL, 1, 0);" +
                "INSERT INTO space_claims VALUES (" + i + ", 'download', 'dev:1', 5);" +
                "INSERT INTO reader_reports (coffer_id, reader_id, counter, seq, state, everything, kind, first_ms, "
                "received_ms) VALUES (" + i + ", " + h + ", 1, 1, 'paused', 1, 'linux', 1, 1);" +
                "INSERT INTO record_floors VALUES (" + i + ", 4, " + h + ");" +
                "INSERT INTO retired_coffers VALUES (" + h + ", " + i + ", 1);");

  EXPECT_EQ(f.store->delete_owned_coffer(id).error().message(),
            "inconsistent data: only a coffer marked as being removed is deleted");
  EXPECT_EQ(count(raw, "SELECT count(*) FROM owned_files"), 1);
  ASSERT_TRUE(f.store->set_removing(id));
  EXPECT_EQ(f.store->get_owned_coffer(id).value(), std::nullopt);
  EXPECT_TRUE(f.store->list_owned_coffers().value().empty());
  ASSERT_EQ(f.store->list_removing_owned_coffers().value().size(), 1u);

  // Each call would succeed on a shown coffer, so CofferNotFound can come only from the removing
  // mark. A second set_removing is refused like the rest.
  const std::function<StoreResult<void>()> refused[] = {
      [&] { return f.store->set_removing(id); },
      [&] { return f.store->set_root_path(id, "/x"); },
      [&] { return f.store->set_drive_letter(id, 'B'); },
      [&] { return f.store->rename_owned_coffer(id, "n"); },
      [&] { return f.store->set_sharing_wanted(id, true); },
      [&] { return f.store->set_image_path(id, "/i"); },
      [&] { return f.store->save_signed_record(record_of(id, 9), false); },
      [&] { return f.store->retire_and_replace_coffer(id, owned_coffer(new_key()), 1); },
  };
  for (const auto& op : refused) EXPECT_TRUE(op().error().is<StoreError::CofferNotFound>());

  ASSERT_TRUE(f.store->delete_owned_coffer(id));
  for (const char* table : {"owned_files", "linked_entries", "space_claims", "reader_reports", "owned_coffers"}) {
    EXPECT_EQ(count(raw, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count(raw, "SELECT count(*) FROM record_floors"), 1);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM retired_coffers"), 1);
  EXPECT_TRUE(f.store->delete_owned_coffer(id).error().is<StoreError::CofferNotFound>());
}

TEST(OwnedCoffers, ANewLinkMovesEntriesDropsFilesAndRetiresTheOldId) {
  StoreFixture f;
  const auto old_id = new_key();
  ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(old_id)));
  auto raw = f.raw();
  const std::string i = sql_blob(old_id);
  exec(raw, "INSERT INTO owned_files VALUES (" + i + ", 'a', 1, 1, 1, " + sql_blob(bytes32(3)) + ", NULL, 0);" +
                "INSERT INTO linked_entries VALUES (" + i + ", 'docs', '/d', 1, NULL, 1, 0);");
  EXPECT_EQ(f.store->retire_and_replace_coffer(old_id, owned_coffer(old_id), 1).error().message(),
            "inconsistent data: a new link is a new coffer id");
  EXPECT_TRUE(f.store->retire_and_replace_coffer(new_key(), owned_coffer(new_key()), 1)
                  .error()
                  .is<StoreError::CofferNotFound>());
  // This time is checked after the entry has moved and the old rows are deleted, so the coffer
  // still being listed shows that the transaction was undone. The linked entry counted further
  // down depends on that too.
  auto late = f.store->retire_and_replace_coffer(old_id, owned_coffer(new_key()), two_63);
  EXPECT_EQ(late.error().message(), "time 9223372036854775808 ms is too large to store");
  EXPECT_EQ(f.store->list_owned_coffers().value().size(), 1u);

  const auto new_id = new_key();
  ASSERT_TRUE(f.store->retire_and_replace_coffer(old_id, owned_coffer(new_id, 2000), 77));
  EXPECT_EQ(f.store->get_owned_coffer(old_id).value(), std::nullopt);
  EXPECT_EQ(f.store->get_owned_coffer(new_id).value(), owned_coffer(new_id, 2000));
  EXPECT_EQ(count(raw, "SELECT count(*) FROM linked_entries WHERE coffer_id = " + sql_blob(new_id)), 1);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM owned_files"), 0);
  EXPECT_EQ(f.store->list_retired_coffers().value(), (std::vector<RetiredCoffer>{{old_id, new_id}}));
  ASSERT_TRUE(f.store->delete_retired_coffer(old_id));
  // The second deletion finds no row and still succeeds.
  ASSERT_TRUE(f.store->delete_retired_coffer(old_id));
  EXPECT_TRUE(f.store->list_retired_coffers().value().empty());
}

TEST(OwnedCoffers, InvalidRowsAreCorruptWithWhatIsWrong) {
  const auto key = new_key();
  const std::string good_id = sql_blob(key);
  // Each row has one fault and is valid otherwise, so the message doesn't depend on the order of
  // the read checks. The values fill coffer_id, cipher, last_signed_seq, latest_record,
  // created_at_ms, drive_letter and kind, in that order.
  const struct {
    std::string columns;
    std::string text;
  } cases[] = {
      {good_id + ", 2, 0, NULL, 1, NULL, 'cli'", "unknown cipher 2"},
      {good_id + ", 1, 0, x'0102', 1, NULL, 'cli'", "latest_record: manifest record has 2 bytes, expected 137"},
      {sql_blob(std::vector<std::uint8_t>(31, 1)) + ", 1, 0, NULL, 1, NULL, 'cli'", "coffer_id is not 32 bytes"},
      {sql_blob(not_a_key()) + ", 1, 0, NULL, 1, NULL, 'cli'", "invalid coffer_id"},
      {good_id + ", 1, -1, NULL, 1, NULL, 'cli'", "negative last_signed_seq"},
      {good_id + ", 1, 0, NULL, 1, NULL, 'xyz'", "kind xyz"},
      {good_id + ", 1, 0, NULL, -2, NULL, 'cli'", "negative created_at_ms"},
      {good_id + ", 1, 0, NULL, 1, 'AB', 'cli'", "drive_letter AB"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, as one corrupt row makes the whole list fail and could hide the
    // next.
    StoreFixture f;
    auto raw = f.raw(false);
    exec(raw, "INSERT INTO owned_coffers (coffer_id, cipher, last_signed_seq, latest_record, created_at_ms, "
              "drive_letter, kind, name, root_path) VALUES (" + c.columns + ", 'n', '/r')");
    auto list = f.store->list_owned_coffers();
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().message(), corrupt_prefix + c.text);
  }
  StoreFixture f;
  auto raw = f.raw(false);
  // The first id is a good key, so the refusal comes from replaced_by.
  exec(raw, "INSERT INTO retired_coffers VALUES (" + good_id + ", " + sql_blob(not_a_key()) + ", 1)");
  EXPECT_EQ(f.store->list_retired_coffers().error().message(), corrupt_prefix + "a retired id is not a key");
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite

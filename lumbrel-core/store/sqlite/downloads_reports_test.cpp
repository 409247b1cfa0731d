/*
 * Drives a store through its calls for downloaded files, record floors and readers' reports, and
 * checks the exact results and error messages. The two fixtures insert a coffer first, because
 * writes for an unknown coffer are refused; the floor test inserts none. Where the calls cannot
 * make or show a state, such as an invalid row or a hidden one, the tests write or count rows over
 * a raw connection to the same database. Times are passed in as plain numbers, so ages are exact
 * to the millisecond.
 */
#include <gtest/gtest.h>

#include "lumbrel-core/store/sqlite/testing.hpp"

namespace lumbrel_core::store::sqlite::downloads_reports_test {
namespace {

using namespace testing;
using errors::StoreError;

// This is 2^63, the first value that does not fit SQLite's signed 64-bit integer. The tests expect
// two_63 to be refused and two_63 - 1 to be stored.
constexpr std::uint64_t two_63 = 9'223'372'036'854'775'808ULL;
// Errors about invalid rows start with this text. Each case adds its own ending, so the whole
// message is compared and a row refused for another reason fails the test.
const std::string corrupt_prefix = "the database contains invalid data: ";

// The stamps and the hash are fixed, so whole records can be compared with == and differ just in
// path, place and size.
DownloadedFile dl(std::string path, std::string saved_as, std::uint64_t size = 1) {
  return DownloadedFile{std::move(path), std::move(saved_as), size, 2, 3, bytes32(5), 7};
}

// Each test starts with one joined coffer, without which recording answers an error. A list given
// to record goes to the store in one call, which lets the tests check that a failing list leaves
// nothing behind.
struct DownloadsTest : ::testing::Test {
  StoreFixture f;
  CofferId id = new_key();
  void SetUp() override { ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(id))); }
  StoreResult<void> record(std::vector<DownloadedFile> files) { return f.store->record_downloaded_file(id, files); }
};

TEST_F(DownloadsTest, RecordingAgainAtOnePathReplacesTheRow) {
  ASSERT_TRUE(record({dl("a/b.txt", "a/b.txt")}));
  ASSERT_TRUE(f.store->record_downloaded_file_again(id, dl("a/b.txt", "a/b.txt", 99)));
  EXPECT_EQ(f.store->list_downloaded_files(id).value(), (std::vector<DownloadedFile>{dl("a/b.txt", "a/b.txt", 99)}));
  // The path and the place are equal here, so the file does not count as saved elsewhere.
  EXPECT_TRUE(f.store->list_files_saved_elsewhere(id).value().empty());
  // Listing an unknown coffer gives an empty list and no error, unlike recording into one.
  EXPECT_TRUE(f.store->list_downloaded_files(new_key()).value().empty());
}

// A placing row lasts until the file's own row is recorded at its place,
// or until the placing rows are settled.
TEST_F(DownloadsTest, PlacingRowsLastUntilTheirFilesAreRecorded) {
  // The path "p/b" goes to the place "b", so the two differ and a row matched on a mix of them
  // would show. The same names are used for the downloaded files below.
  const auto placing = [](std::string saved) { return PlacingFile{"p/" + saved, saved, 4, 5, bytes32(6)}; };
  // The rows go in as b, a, c and come back as a, b, c: the list is sorted and does not follow
  // insertion.
  ASSERT_TRUE(f.store->record_placing_files(id, std::vector<PlacingFile>{placing("b"), placing("a"), placing("c")}));
  EXPECT_EQ(f.store->list_placing_files(id).value(), (std::vector<PlacingFile>{placing("a"), placing("b"), placing("c")}));
  ASSERT_TRUE(record({dl("p/b", "b")}));
  EXPECT_EQ(f.store->list_placing_files(id).value(), (std::vector<PlacingFile>{placing("a"), placing("c")}));
  // Settling records the files it is given and drops the coffer's remaining placing rows. Here "a"
  // becomes a downloaded file, while "c" is not in the list and loses its placing row without
  // gaining a file row.
  ASSERT_TRUE(f.store->settle_placing_files(id, std::vector<DownloadedFile>{dl("p/a", "a")}));
  EXPECT_TRUE(f.store->list_placing_files(id).value().empty());
  EXPECT_EQ(f.store->list_downloaded_files(id).value(), (std::vector<DownloadedFile>{dl("p/a", "a"), dl("p/b", "b")}));
  EXPECT_EQ(f.store->record_placing_files(new_key(), std::vector<PlacingFile>{placing("a")}).error().message(),
            "this coffer is not in the database");
}

// The place on disk must be unique within a coffer, even when the paths inside the coffer differ.
TEST_F(DownloadsTest, NoTwoFilesOfACofferAtOnePlace) {
  ASSERT_TRUE(record({dl("a:b.txt", "a_b.txt")}));
  EXPECT_EQ(f.store->list_files_saved_elsewhere(id).value(), (std::vector<DownloadedFile>{dl("a:b.txt", "a_b.txt")}));
  // The path "a_b.txt" is new, but its place is already held by "a:b.txt". The valid "c.txt"
  // stands first in the list, so the count below shows that it is undone with the rest.
  auto clash = record({dl("c.txt", "c.txt"), dl("a_b.txt", "a_b.txt")});
  EXPECT_EQ(clash.error().message(), "inconsistent data: two files recorded at one place");
  EXPECT_EQ(f.store->list_downloaded_files(id).value().size(), 1u);  // nothing of that list
  const auto other = new_key();
  ASSERT_TRUE(f.store->insert_joined_coffer(joined_coffer(other)));
  // The same place under another coffer is no clash.
  ASSERT_TRUE(f.store->record_downloaded_file(other, std::vector<DownloadedFile>{dl("x", "a_b.txt")}));
}

// The unknown coffer gets the range message, which proves that values are checked before the
// coffer is looked up. An empty list succeeds even for that coffer, because there is nothing to
// write.
TEST_F(DownloadsTest, RangeChecksComeBeforeTheCofferAndAnEmptyListDoesNothing) {
  const struct {
    DownloadedFile bad;
    std::string message;
  } cases[] = {
      {dl("b", "b", two_63), "file size 9223372036854775808 is too large to store"},
      {DownloadedFile{"b", "b", 1, two_63, 0, bytes32(1)}, "mtime 9223372036854775808 is too large to store"},
      {DownloadedFile{"b", "b", 1, 0, two_63, bytes32(1)}, "ctime 9223372036854775808 is too large to store"},
  };
  const auto unknown = new_key();
  for (const auto& c : cases) {
    // A good file precedes the bad one, so the empty list checked after the loop also proves that
    // no part of a refused list was stored.
    EXPECT_EQ(record({dl("a", "a"), c.bad}).error().message(), c.message);
    EXPECT_EQ(f.store->record_downloaded_file(unknown, std::vector<DownloadedFile>{c.bad}).error().message(),
              c.message);
  }
  EXPECT_TRUE(f.store->list_downloaded_files(id).value().empty());
  ASSERT_TRUE(f.store->record_downloaded_file(unknown, {}));
  EXPECT_EQ(f.store->record_downloaded_file(unknown, std::vector<DownloadedFile>{dl("a", "a")}).error().message(),
            "this coffer is not in the database");
}

// A path counts as present when it is recorded itself or when a recorded path continues it after a
// slash. A bare common beginning is not enough: "do" and "docs/a" both begin recorded paths and
// are still absent.
TEST_F(DownloadsTest, HasDownloadedPathLooksAtThePathAndUnderItOnly) {
  ASSERT_TRUE(record({dl("docs/a.txt", "docs/a.txt"), dl("docs0", "docs0"), dl("doc", "doc")}));
  // "docs" is found through "docs/a.txt", and "docs0" through its own row. The byte '0' follows
  // '/' directly, so the paths under "docs" are those from "docs/" up to but not including
  // "docs0". "docs/" with its closing slash is not found.
  const struct {
    const char* path;
    bool expected;
  } cases[] = {{"docs", true}, {"docs/a.txt", true}, {"doc", true}, {"docs2", false},
               {"docs/a", false}, {"do", false},       {"docs0", true}, {"docs/", false}};
  for (const auto& c : cases) EXPECT_EQ(f.store->has_downloaded_path(id, c.path).value(), c.expected) << c.path;
  // Paths not there, or named twice, are no error.
  ASSERT_TRUE(f.store->delete_downloaded_file(id, std::vector<std::string>{"docs0", "docs/a.txt", "docs0", "nothing"}));
  ASSERT_TRUE(f.store->delete_downloaded_file(id, std::vector<std::string>{"docs0"}));
  EXPECT_FALSE(f.store->has_downloaded_path(id, "docs0").value());
  // "docs" had no row of its own, so it is gone as soon as the last file under it is.
  EXPECT_FALSE(f.store->has_downloaded_path(id, "docs").value());
  EXPECT_TRUE(f.store->has_downloaded_path(id, "doc").value());
  // The range stays on the primary key: no scan of the coffer's rows.
  auto raw = f.raw();
  // The plan is asked for a query spelled out here, with its parameters left unbound, since just
  // the choice of index matters.
  auto plan = raw.prepare(
      "EXPLAIN QUERY PLAN SELECT 1 FROM downloaded_files WHERE coffer_id = ?1 AND path >= ?2 AND path < ?3");
  ASSERT_TRUE(plan);
  // Column 3 of a query plan row holds SQLite's description of the step. The lines are joined so
  // that a failure prints the whole plan.
  std::string detail;
  while (plan->step().value()) detail += std::string(plan->column_text(3)) + "\n";
  // SQLite writes path>? for >= as well, so this text matches the query above. It depends on
  // SQLite's own wording, and an upgrade that rewords plans would need a new text here.
  EXPECT_NE(detail.find("SEARCH downloaded_files USING PRIMARY KEY (coffer_id=? AND path>? AND path<?)"),
            std::string::npos)
      << detail;
}

// Each call replaces the coffer's whole list: after "c" is set, "a" and "b" are gone. A name given
// twice is stored once.
TEST_F(DownloadsTest, LeftOutNamesAreReplacedWholeAndSorted) {
  ASSERT_TRUE(f.store->set_left_out(id, std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(f.store->list_left_out(id).value(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(f.store->set_left_out(id, std::vector<std::string>{"c"}));
  EXPECT_EQ(f.store->list_left_out(id).value(), (std::vector<std::string>{"c"}));
  // The refused names cover three parts instead of at most two, an empty name, an empty part, the
  // dot parts, a backslash, a tab, the control character U+0085 and a byte that is not UTF-8.
  for (const std::string& bad : {std::string("a/b/c"), std::string(""), std::string("a//b"), std::string("./a"),
                                 std::string(".."), std::string("a\\b"), std::string("a\tb"), std::string("a\xc2\x85"), std::string("\xff")}) {
    // "ok" stands before the bad name, so a list stored in part would show. The check after the
    // loop finds the earlier "c" still there, so a refused list does not clear the old one either.
    EXPECT_EQ(f.store->set_left_out(id, std::vector<std::string>{"ok", bad}).error().message(),
              "inconsistent data: a path left out is not a plain one")
        << bad;
  }
  EXPECT_EQ(f.store->list_left_out(id).value(), (std::vector<std::string>{"c"}));
  // Two parts are allowed, and so are letters outside ASCII: the second name is "Été" in UTF-8.
  ASSERT_TRUE(f.store->set_left_out(id, std::vector<std::string>{"a/b", "\xc3\x89t\xc3\xa9"}));
  EXPECT_EQ(f.store->list_left_out(id).value(), (std::vector<std::string>{"a/b", "\xc3\x89t\xc3\xa9"}));
  // An empty list is a real change here and clears the names.
  ASSERT_TRUE(f.store->set_left_out(id, {}));
  EXPECT_TRUE(f.store->list_left_out(id).value().empty());
  // The name is bad too, yet the coffer error comes back. The coffer is checked before the names,
  // the reverse of the order for downloaded files.
  EXPECT_EQ(f.store->set_left_out(new_key(), std::vector<std::string>{".."}).error().message(),
            "this coffer is not in the database");
}

// Each case spoils one value and leaves the others valid, so the message can come from that value
// alone.
TEST_F(DownloadsTest, InvalidRowsAreCorrupt) {
  const struct {
    std::string values;
    std::string text;
  } cases[] = {
      {"-1, 0, 0, " + sql_blob(bytes32(1)), "negative size"},
      {"0, -1, 0, " + sql_blob(bytes32(1)), "negative mtime_ns"},
      {"0, 0, -1, " + sql_blob(bytes32(1)), "negative ctime_ns"},
      {"0, 0, 0, x'00'", "blob_hash is not 32 bytes"},
  };
  auto raw = f.raw(false);
  for (const auto& c : cases) {
    // The old row is deleted first, so each case meets a single row. The path 'p' and the place
    // 'q' differ on purpose: with equal ones the row would not be among the files saved elsewhere,
    // and the second check would find nothing to refuse.
    exec(raw, "DELETE FROM downloaded_files; INSERT INTO downloaded_files VALUES (" + sql_blob(id) + ", 'p', " +
                  c.values + ", 'q', 0)");
    EXPECT_EQ(f.store->list_downloaded_files(id).error().message(), corrupt_prefix + c.text);
    EXPECT_EQ(f.store->list_files_saved_elsewhere(id).error().message(), corrupt_prefix + c.text);
  }
}

// ---- record floors

TEST(RecordFloors, OnlyRise) {
  StoreFixture f;
  // No coffer is inserted for this key, so a floor can be raised and read without one.
  const auto id = new_key();
  EXPECT_EQ(f.store->get_record_floor(id).value(), std::nullopt);
  ASSERT_TRUE(f.store->raise_record_floor({id, 5, bytes32(5)}));
  // An equal number is refused even with another hash, so the first record accepted at a number
  // stays the one stored.
  EXPECT_EQ(f.store->raise_record_floor({id, 5, bytes32(6)}).error().message(),
            "seq 5 is not newer than 5, the one already stored");
  EXPECT_EQ(f.store->raise_record_floor({id, 4, bytes32(4)}).error().message(),
            "seq 4 is not newer than 5, the one already stored");
  EXPECT_EQ(f.store->get_record_floor(id).value(), (RecordFloor{5, bytes32(5)}));
  ASSERT_TRUE(f.store->raise_record_floor({id, 6, bytes32(6)}));
  EXPECT_EQ(f.store->get_record_floor(id).value(), (RecordFloor{6, bytes32(6)}));
  EXPECT_EQ(f.store->raise_record_floor({id, two_63, bytes32(1)}).error().message(),
            "seq 9223372036854775808 is too large to store");
  // The largest value that fits is accepted, straight from 6: a floor may skip numbers.
  ASSERT_TRUE(f.store->raise_record_floor({id, two_63 - 1, bytes32(1)}));
  EXPECT_EQ(f.store->get_record_floor(id).value()->highest_seq, two_63 - 1);

  auto raw = f.raw(false);
  exec(raw, "UPDATE record_floors SET manifest_hash = x'01'");
  EXPECT_EQ(f.store->get_record_floor(id).error().message(), corrupt_prefix + "manifest_hash is not 32 bytes");
  // The hash is still the single byte set above, yet the error names highest_seq, so the number is
  // checked before the hash.
  exec(raw, "UPDATE record_floors SET highest_seq = -1");
  EXPECT_EQ(f.store->get_record_floor(id).error().message(), corrupt_prefix + "negative highest_seq");
}

// ---- readers' reports

constexpr std::uint64_t day = 86'400'000;
// Day 1000, or 86,400,000,000 ms. It is large enough that taking away up to 91 days cannot wrap
// the unsigned time below zero.
constexpr std::uint64_t now = 1'000 * day;

// Builds a report that passes the store's checks, so a test changes just the value it is about.
ReaderReport report(std::uint64_t counter, ReportState state = {ReportState::UpToDate{}}) {
  ReaderReport r;
  r.counter = counter;
  r.seq = 3;
  r.state = state;
  r.everything = true;
  r.kind = ComputerKind::Linux;
  r.name = "Bea";
  return r;
}

// Writes n into the first four bytes, highest byte first, and leaves the rest zero. Ids then sort
// like their numbers, which the tests on ties rely on: 258 gives 0, 0, 1, 2 and comes after 7.
ReaderId reader(std::uint32_t n) {
  ReaderId r{};
  for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return r;
}

struct DownloadReportsTest : ::testing::Test {
  StoreFixture f;
  CofferId id = new_key();
  void SetUp() override { ASSERT_TRUE(f.store->insert_owned_coffer(owned_coffer(id))); }
  // By default the reader counts as having read the coffer, and no admission function is given.
  ReportOutcome save(std::uint32_t who, const ReaderReport& r, std::uint64_t at,
                     const ReaderAdmission& admission = ReaderAdmission{true, {}}) {
    auto out = f.store->save_reader_report(id, reader(who), r, at, admission);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // After an error there is no outcome to return, so Full stands in for it. The check above has
    // already failed the test, even where Full is what the caller expects.
    return out.value_or(ReportOutcome::Full);
  }
  // The time given here decides which reports are too old to list.
  std::vector<StoredReaderReport> listed(std::uint64_t at = now) { return f.store->list_reader_reports(id, at).value(); }
};

TEST_F(DownloadReportsTest, RefusalsBeforeAnyStatement) {
  // A counter out of range is reported with the same "seq" wording as a sequence number. A name
  // made of blanks is refused, and so is one with an invisible character, here the zero-width
  // space U+200B.
  const struct {
    ReaderReport r;
    std::uint64_t now_ms;
    std::string message;
  } cases[] = {
      {[] { auto r = report(1); r.seq = two_63; return r; }(), now, "seq 9223372036854775808 is too large to store"},
      {report(two_63), now, "seq 9223372036854775808 is too large to store"},
      {report(1), two_63, "time 9223372036854775808 ms is too large to store"},
      {report(1, {ReportState::Downloading{100}}), now, "inconsistent data: a percent is below 100"},
      {[] { auto r = report(1); r.name = "   "; return r; }(), now, "inconsistent data: a reader's name breaks the rules"},
      {[] { auto r = report(1); r.name = "a\xe2\x80\x8b"; return r; }(), now,
       "inconsistent data: a reader's name breaks the rules"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.store->save_reader_report(id, reader(1), c.r, c.now_ms, {}).error().message(), c.message);
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(
      f.store->save_reader_report(new_key(), reader(1), report(1), now, {}).error().is<StoreError::CofferNotFound>());
  // A coffer being removed answers reports exactly as an unknown one does, although its row is
  // still there.
  ASSERT_TRUE(f.store->set_removing(id));
  EXPECT_TRUE(f.store->save_reader_report(id, reader(1), report(1), now, {}).error().is<StoreError::CofferNotFound>());
}

TEST_F(DownloadReportsTest, OnlyANewerCounterIsKeptAndTheFirstTimeStays) {
  // 99 is the highest percent accepted; the test above has 100 refused.
  EXPECT_EQ(save(1, report(5, {ReportState::Downloading{99}}), now - 10), ReportOutcome::Kept);
  EXPECT_EQ(save(1, report(5), now), ReportOutcome::Stale);
  // The arrival time does not matter: counter 4 comes later than counter 5 and is still stale.
  EXPECT_EQ(save(1, report(4), now), ReportOutcome::Stale);
  EXPECT_EQ(save(1, report(6, {ReportState::Waiting{WaitReason::NoRoom}}), now), ReportOutcome::Kept);
  const auto rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  // The row was replaced by counter 6, but first_ms keeps the time of counter 5, 10 ms earlier,
  // while received_ms moved on to the newest report.
  EXPECT_EQ(rows[0].first_ms, now - 10);
  EXPECT_EQ(rows[0].received_ms, now);
  EXPECT_EQ(rows[0].counter, 6u);
  EXPECT_EQ(rows[0].state, (ReportState{ReportState::Waiting{WaitReason::NoRoom}}));
  EXPECT_EQ(rows[0].name, "Bea");
}

TEST_F(DownloadReportsTest, ForgottenReportsAndHidingKeepTheCounter) {
  // A reader with no row has nothing to forget, so no row is made for it.
  EXPECT_EQ(save(1, report(1, {ReportState::Forgotten{}}), now), ReportOutcome::Ignored);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(save(1, report(2), now), ReportOutcome::Kept);
  // For a known reader the row stays and leaves the list, so its counter still guards against
  // older reports.
  EXPECT_EQ(save(1, report(3, {ReportState::Forgotten{}}), now), ReportOutcome::Kept);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(save(1, report(4), now), ReportOutcome::Kept);
  ASSERT_TRUE(f.store->hide_reader(id, reader(1)));
  // Hiding keeps counter 4 in the row. A repeat of the last report is therefore stale and cannot
  // bring the reader back; the newer counter 5 below does.
  EXPECT_EQ(save(1, report(4), now), ReportOutcome::Stale);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(save(1, report(5, {ReportState::UpToDate{}}), now), ReportOutcome::Kept);
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(save(2, report(1), now), ReportOutcome::Kept);
  ASSERT_TRUE(f.store->hide_all_readers(id));
  // Hiding a reader that has no row is no error.
  ASSERT_TRUE(f.store->hide_reader(id, reader(77)));
  EXPECT_TRUE(listed().empty());
}

// Readers are saved as 3, 2, 1, with 1 and 2 at the same time. The list puts the later time first
// and breaks the tie by the smaller id, which insertion order would not give.
TEST_F(DownloadReportsTest, TheListIsNewestFirstAndLeavesOutOldReports) {
  EXPECT_EQ(save(3, report(1), now - 5), ReportOutcome::Kept);
  EXPECT_EQ(save(2, report(1), now), ReportOutcome::Kept);
  EXPECT_EQ(save(1, report(1), now), ReportOutcome::Kept);
  auto rows = listed();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reader_id, reader(1));
  EXPECT_EQ(rows[1].reader_id, reader(2));
  EXPECT_EQ(rows[2].reader_id, reader(3));
  // At this time the report of reader 3 is 90 days and 1 ms old and drops out. The other two are 5
  // ms younger and stay.
  EXPECT_EQ(listed(now - 5 + 90 * day + 1).size(), 2u);
  EXPECT_EQ(listed(5).size(), 3u);  // a clock before the keep time cuts nothing
}

TEST_F(DownloadReportsTest, OldReportsAreDeletedByTheNextReport) {
  // The report is 91 days old against now, but its own save uses the earlier time and keeps it.
  EXPECT_EQ(save(1, report(50), now - 91 * day), ReportOutcome::Kept);
  EXPECT_EQ(save(2, report(1), now), ReportOutcome::Kept);
  // Counted over a raw connection, because the list would leave the old row out even if it were
  // still stored.
  EXPECT_EQ(count(*std::make_unique<platform::sqlite::Connection>(f.raw()), "SELECT count(*) FROM reader_reports"), 1);
  EXPECT_EQ(save(1, report(3), now), ReportOutcome::Kept);  // a new reader again, whatever its counter
  // Both readers reported at the same time, so reader 1 comes first by id. Its first time is now,
  // since the old row with the earlier time is gone.
  EXPECT_EQ(listed()[0].first_ms, now);
}

TEST_F(DownloadReportsTest, AFullCofferMakesRoomOnlyByTheRule) {
  // 200 rows fill the coffer. At 29 days they are one day short of giving way, so the next new
  // reader finds no room.
  for (std::uint32_t r = 0; r < 200; ++r) ASSERT_EQ(save(r, report(1), now - 29 * day), ReportOutcome::Kept);
  EXPECT_EQ(save(1000, report(1), now), ReportOutcome::Full);
  auto raw = f.raw();
  // The oldest shown reader, by time then id, gives way once it is 30 days old.
  exec(raw, "UPDATE reader_reports SET received_ms = " + std::to_string(now - 30 * day) + ", first_ms = 0 " +
                "WHERE reader_id IN (" + sql_blob(reader(7)) + ", " + sql_blob(reader(9)) + ")");
  // Readers 7 and 9 now share the oldest time, exactly 30 days back. One row is needed, and the
  // smaller id goes.
  EXPECT_EQ(save(1000, report(1), now), ReportOutcome::Kept);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports WHERE reader_id = " + sql_blob(reader(7))), 0);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports WHERE reader_id = " + sql_blob(reader(9))), 1);

  // Otherwise a hidden reader gives way, however recent.
  exec(raw, "DELETE FROM reader_reports WHERE reader_id = " + sql_blob(reader(9)));
  // Deleting reader 9 left 199 rows, so this one takes the free place and the coffer is full
  // again.
  EXPECT_EQ(save(2000, report(1), now - 60'000), ReportOutcome::Kept);
  ASSERT_TRUE(f.store->hide_reader(id, reader(2000)));
  // Hiding does not delete the row, so a hidden reader still takes up one of the 200 places.
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports"), 200);
  EXPECT_EQ(save(3000, report(1), now), ReportOutcome::Kept);
  // Reader 2000 reported a minute ago and went, while shown readers silent for 29 days stayed.
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports WHERE reader_id = " + sql_blob(reader(2000))), 0);
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports"), 200);
}

TEST_F(DownloadReportsTest, ReadersThatNeverReadTheCofferTakeFreeRoomOnlyAndGiveWayFirst) {
  const ReaderAdmission unproven{false, {}};
  // Each reader reports 1 ms after the one before, so reader 0 is the oldest, then 1, then 2. The
  // checks below follow that order.
  for (std::uint32_t r = 0; r < 200; ++r) {
    ASSERT_EQ(save(r, report(1), now - day + r, unproven), ReportOutcome::Kept);
  }
  auto raw = f.raw();
  // Not even a reader silent for 30 days gives way to one that never read.
  exec(raw, "UPDATE reader_reports SET received_ms = " + std::to_string(now - 31 * day) +
                ", first_ms = 0 WHERE reader_id = " + sql_blob(reader(150)));
  EXPECT_EQ(save(900, report(1), now, unproven), ReportOutcome::Full);
  const auto present = [&](std::uint32_t r) {
    return count(raw, "SELECT count(*) FROM reader_reports WHERE reader_id = " + sql_blob(reader(r))) == 1;
  };
  // One that read takes the place of the oldest that never did.
  EXPECT_EQ(save(1000, report(1), now), ReportOutcome::Kept);
  // Reader 150 was set back to 31 days, which made it the oldest of those without proof.
  EXPECT_FALSE(present(150));
  // A reader proven later keeps its place however old its report.
  EXPECT_EQ(save(0, report(2), now - 2 * day), ReportOutcome::Kept);
  // Going by time alone, reader 0 would leave, with its report two days old. It is proven now, so
  // reader 1, the oldest still without proof, goes instead.
  EXPECT_EQ(save(1001, report(1), now), ReportOutcome::Kept);
  EXPECT_TRUE(present(0));
  EXPECT_FALSE(present(1));
  // A later report without the proof does not take it back.
  EXPECT_EQ(save(0, report(3), now - 2 * day, unproven), ReportOutcome::Kept);
  EXPECT_EQ(save(1002, report(1), now), ReportOutcome::Kept);
  EXPECT_TRUE(present(0));
  EXPECT_FALSE(present(2));
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports"), 200);
  // The four are reader 0, proven by its second report, and the new readers 1000, 1001 and 1002.
  EXPECT_EQ(count(raw, "SELECT count(*) FROM reader_reports WHERE fetched = 1"), 4);
  // With every row proven and recent, the usual rule holds.
  exec(raw, "UPDATE reader_reports SET fetched = 1");
  // The oldest report is two days old, far from 30, and no reader is hidden, so no row gives way.
  EXPECT_EQ(save(1003, report(1), now), ReportOutcome::Full);
}

TEST_F(DownloadReportsTest, TheAdmissionIsAskedOnlyForANewReaderAboutToTakeARow) {
  int asked = 0;
  bool answer = false;
  // The function refers to the two variables above, so the test can change the answer between
  // saves and count the questions.
  const ReaderAdmission budget{true, [&] {
                                 ++asked;
                                 return answer;
                               }};
  // A refused reader leaves no row, so the same counter 1 is accepted below once the answer is
  // yes.
  EXPECT_EQ(save(1, report(1), now, budget), ReportOutcome::Throttled);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(listed().empty());
  answer = true;
  EXPECT_EQ(save(1, report(1), now, budget), ReportOutcome::Kept);
  answer = false;
  EXPECT_EQ(save(1, report(2), now, budget), ReportOutcome::Kept);  // known: not asked
  EXPECT_EQ(save(1, report(2), now, budget), ReportOutcome::Stale);
  // A forgotten report from an unknown reader takes no row, so it costs no question either.
  EXPECT_EQ(save(7, report(1, {ReportState::Forgotten{}}), now, budget), ReportOutcome::Ignored);
  EXPECT_EQ(asked, 2);
  // Readers 2 to 200 join reader 1 and make 200 rows. They use the default admission, so the count
  // of questions stays at 2.
  for (std::uint32_t r = 2; r <= 200; ++r) ASSERT_EQ(save(r, report(1), now), ReportOutcome::Kept);
  EXPECT_EQ(save(500, report(1), now, budget), ReportOutcome::Full);  // no row to take: not asked
  EXPECT_EQ(asked, 2);
}

TEST_F(DownloadReportsTest, InvalidRowsAreCorrupt) {
  // A percent belongs to the downloading state: 'paused' with one is refused, and so is
  // 'downloading' without one. Unknown words are repeated in the message.
  const struct {
    std::string values;  // reader_id, counter, seq, state, percent, reason, kind, first_ms, received_ms
    std::string text;
  } cases[] = {
      {"x'01', 1, 1, 'paused', NULL, NULL, 'linux', 1, 1", "reader_id is not 32 bytes"},
      {sql_blob(reader(1)) + ", -1, 1, 'paused', NULL, NULL, 'linux', 1, 1", "negative counter"},
      {sql_blob(reader(1)) + ", 1, -1, 'paused', NULL, NULL, 'linux', 1, 1", "negative seq"},
      {sql_blob(reader(1)) + ", 1, 1, 'paused', 5, NULL, 'linux', 1, 1", "report state paused"},
      {sql_blob(reader(1)) + ", 1, 1, 'downloading', NULL, NULL, 'linux', 1, 1", "report state downloading"},
      {sql_blob(reader(1)) + ", 1, 1, 'dreaming', NULL, NULL, 'linux', 1, 1", "report state dreaming"},
      {sql_blob(reader(1)) + ", 1, 1, 'waiting', NULL, 'asleep', 'linux', 1, 1", "wait reason asleep"},
      {sql_blob(reader(1)) + ", 1, 1, 'paused', NULL, NULL, 'amiga', 1, 1", "computer kind amiga"},
      {sql_blob(reader(1)) + ", 1, 1, 'paused', NULL, NULL, 'linux', -1, 1", "negative first_ms"},
  };
  auto raw = f.raw(false);
  for (const auto& c : cases) {
    // The columns are named because the table has more of them; those left out take their
    // defaults.
    exec(raw, "DELETE FROM reader_reports; INSERT INTO reader_reports (coffer_id, reader_id, counter, seq, state, "
              "percent, reason, kind, first_ms, received_ms, everything) VALUES (" + sql_blob(id) + ", " + c.values +
                  ", 0)");
    // Listing at time 1 cuts nothing as too old, so the invalid row is sure to be read.
    EXPECT_EQ(f.store->list_reader_reports(id, 1).error().message(), corrupt_prefix + c.text);
  }
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite::downloads_reports_test

/*
 * Runs the opening and migration code against real SQLite files in temporary folders. The opening
 * tests go through open_state_database and check versions, log lines, file modes and error texts.
 * The migration tests stop a raw connection at an old version, insert rows in that version's
 * layout, migrate the rest of the way and query what became of the rows. The schema tests then
 * check the final tables, first by inserting rows that must be refused, then by comparing the
 * recorded SQL with a golden text.
 */
#include "lumbrel-core/store/sqlite/migrations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/store/sqlite/testing.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::store::sqlite {
namespace {

using platform::sqlite::Connection;
using namespace testing;

// A plain connection with none of the steps of open_state_database: no folder is made, WAL is not
// switched on and no migration runs. Tests use it to prepare a file beforehand or to look at it
// from outside the store.
Connection open_raw(const std::filesystem::path& p) {
  auto c = Connection::open(p);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Reads the first column of the first row. A query that yields no row fails the test, so checks
// for absence are written as count(*), which yields a row even when nothing matches.
std::int64_t query_int(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << sql;
  auto row = s->step();
  EXPECT_TRUE(row && *row) << sql;
  return s->column_int64(0);
}

std::string query_text(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << sql;
  auto row = s->step();
  EXPECT_TRUE(row && *row) << sql;
  return std::string(s->column_text(0));
}

// A database holding the first `k` migrations.
void migrate_to(Connection& c, std::size_t k) {
  // The length of the list is the version the loop aims for, so a prefix of k scripts stops at
  // version k. The database must not be past k already, or the call refuses it as newer.
  auto r = migrate_state_database(c, migration_scripts().first(k));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(query_int(c, "PRAGMA user_version"), static_cast<std::int64_t>(k));
}

using EventCapture = platform::log::testing::CaptureLog;

// The versions of the "database migrated" lines, in order.
std::vector<std::string> versions_migrated(const EventCapture& cap) {
  // Must match the log target and message in migrations.cpp to the letter, or the tests see no
  // migrations at all. What follows the marker is the version, so a line ending in "version=13"
  // yields "13".
  static constexpr std::string_view marker = " INFO lumbrel_core::store::sqlite::migrations: database migrated version=";
  std::vector<std::string> out;
  for (const auto& line : cap.lines()) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

// Both ends are included, and the numbers are text so that they compare directly with
// versions_migrated: numbers(13, 15) gives "13", "14", "15".
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
  return v;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two levels of the path are missing at the start, so the folder code has to create parents too.
TEST(OpenStateDatabase, MakesTheFolderAndMigratesAFreshFileOneCommitAtATime) {
  TempDir dir;
  EventCapture cap;
  const auto data = dir.path() / "a" / "b";
  auto store = open_state_database(data);
  ASSERT_TRUE(store) << store.error().message();
  // The loop logs one line per commit and stops at the length of the script list. The comparison
  // therefore also ties schema_version to that list: adding a script without raising the constant,
  // or the reverse, fails here.
  EXPECT_EQ(versions_migrated(cap), numbers(1, schema_version));
  Connection c = open_raw(data / "state.sqlite");
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), schema_version);
  // WAL mode is recorded in the database file, so this raw connection reports it without having
  // asked for it.
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
}

TEST(OpenStateDatabase, AnUpToDateDatabaseIsNotWritten) {
  TempDir dir;
  ASSERT_TRUE(open_state_database(dir.path()));
  Connection watcher = open_raw(dir.path() / "state.sqlite");
  // SQLite changes data_version on a connection when another connection commits a change to the
  // file. The values mean something only within one connection, so the same watcher has to take
  // both readings.
  const auto before = query_int(watcher, "PRAGMA data_version");
  EventCapture cap;
  ASSERT_TRUE(open_state_database(dir.path()));
  // No line at all means no migration, no tightening of the folder and no warning about the
  // journal mode.
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(query_int(watcher, "PRAGMA data_version"), before);
}

TEST(OpenStateDatabase, RefusesANewerDatabaseAndLeavesItUntouched) {
  TempDir dir;
  const auto file = dir.path() / "state.sqlite";
  {
    Connection c = open_raw(file);
    // Version 32 is one above what the script list reaches. WAL is set here because
    // open_state_database switches to it before it looks at the version; on a file in another mode
    // that switch alone would change the bytes compared below.
    exec(c, "PRAGMA journal_mode = WAL; CREATE TABLE future (x INTEGER); PRAGMA user_version = 32;");
  }
  // The block above has closed its connection, and closing the last one moves the WAL contents
  // into the main file, so these bytes are the whole database.
  const std::string before = file_bytes(file);
  auto store = open_state_database(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "the database was made by a newer version of Lumbrel (schema 32, this version knows up to 31); "
            "update Lumbrel");
  EXPECT_EQ(file_bytes(file), before);
}

TEST(OpenStateDatabase, RefusesANegativeSchemaVersion) {
  TempDir dir;
  {
    Connection c = open_raw(dir.path() / "state.sqlite");
    // SQLite stores user_version as a signed number, so -3 is kept as written. It is neither equal
    // to nor above the supported version, and must be caught before the loop uses it as an index
    // into the scripts.
    exec(c, "PRAGMA user_version = -3;");
  }
  auto store = open_state_database(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "the database contains invalid data: negative user_version -3");
}

// Uses lstat, so a link is reported itself and not its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so comparing with 0700 also shows that none of those
// is set.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the usual umask for the test's length, whatever the test runner's is.
struct UsualUmask {
  // umask returns the mask it replaces, which the destructor puts back. Under 022 a plain mkdir
  // gives 0755 and a plain new file 0644, so the private modes expected below must come from the
  // store's own code. A runner with 077 would hide a missing restriction.
  mode_t before = ::umask(022);
  ~UsualUmask() { ::umask(before); }
};

TEST(OpenStateDatabase, TheDataFolderAndItsFilesAreTheUsersAlone) {
  // Must be a named object: a temporary would restore the old mask at the end of this statement.
  // The mask belongs to the whole process, not to one thread.
  const UsualUmask umask;
  const std::string tightened = "the data folder was open to other users of this computer";
  struct Case {
    const char* what;
    bool made_before;
  };
  for (const Case c : {Case{"a fresh start", false}, Case{"a folder made 0755 with files 0644", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto data = dir.path() / "share" / "Lumbrel";
    if (c.made_before) {
      // The returned store is dropped at once, so the database is closed before the modes are
      // loosened below.
      ASSERT_TRUE(open_state_database(data));
      std::filesystem::create_directories(data / "joined");
      { std::ofstream(data / "setup.lock") << ""; }
      // This folder lies outside the data folder and is reachable from it only through the link
      // made below. It shows whether tightening follows links.
      std::filesystem::create_directories(dir.path() / "other");
      ASSERT_EQ(::chmod((dir.path() / "other").c_str(), 0755), 0);
      std::filesystem::create_symlink(dir.path() / "other", data / "elsewhere");
      // The modes are set explicitly because the first opening has already made the folder and the
      // database private.
      for (const auto& [p, m] : {std::pair{data, 0755}, {data / "joined", 0755}, {data / "state.sqlite", 0644},
                                 {data / "setup.lock", 0644}}) {
        ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(m)), 0) << p;
      }
    }
    {
      EventCapture cap;
      auto store = open_state_database(data);
      ASSERT_TRUE(store) << store.error().message();
      ASSERT_TRUE((*store)->get_device());
      // The loosened folder gives one line although several entries in it were open. A fresh
      // folder gives none, since it was never open to others.
      EXPECT_EQ(cap.count(tightened), c.made_before ? 1u : 0u);
      EXPECT_EQ(mode_of(data), 0700u);
      // The companions live while the database is open.
      for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm"}) {
        EXPECT_EQ(mode_of(data / name), 0600u) << name;
      }
    }
    if (c.made_before) {
      // Opening the database touches neither of these entries for its own use, so their new modes
      // show that tightening covers what else lies in the folder.
      EXPECT_EQ(mode_of(data / "joined"), 0700u);
      EXPECT_EQ(mode_of(data / "setup.lock"), 0600u);
      EXPECT_EQ(mode_of(dir.path() / "other"), 0755u);  // a link's target is not ours to change
    }
    // The folder is private by now, so a further opening has nothing to tighten and must not
    // repeat the message.
    EventCapture again;
    ASSERT_TRUE(open_state_database(data));
    EXPECT_EQ(again.count(tightened), 0u);
  }
}

TEST(OpenStateDatabase, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // The parent is a regular file, so the folder cannot be created whatever the user's rights. Only
  // the start of the message is compared, because the path after it differs from run to run.
  auto store = open_state_database(dir.path() / "file" / "data");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("I/O error on "), std::string::npos);
}

TEST(OpenStateDatabase, RefusesAFolderWhosePathIsNotUtf8) {
  TempDir dir;
  // The byte 0xff cannot occur in valid UTF-8. The expected text is a database error and not an
  // I/O error, so the folder step must let the name pass and Connection::open must be what refuses
  // it.
  auto store = open_state_database(dir.path() / std::string("data-\xff"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "database error: the database path is not valid UTF-8");
}

TEST(Migrations, AFailingMigrationKeepsTheLastGoodVersionAndIsRetriedLater) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  std::vector<std::string_view> broken(migration_scripts().begin(), migration_scripts().end());
  // Entry 19 takes version 19 to 20. Its first statement is valid and its second is a syntax
  // error, so first_half would be left behind if the script did not run inside a transaction.
  broken[19] = "CREATE TABLE first_half (x INTEGER); CREATE TABLE reader_reports (;";
  auto r = migrate_state_database(c, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::StoreError::Sqlite>());
  EXPECT_FALSE(c.in_transaction());
  // Entries 0 to 18 were committed one by one and stay, which gives version 19. The table from the
  // failed entry is gone with its transaction.
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 19);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'first_half'"), 0);

  EventCapture cap;
  // The same connection is used again, so this also shows that the failure left it usable. The
  // real list picks up at entry 19, and the first version logged is 20.
  ASSERT_TRUE(migrate_state_database(c));
  EXPECT_EQ(versions_migrated(cap), numbers(20, schema_version));
}

TEST(Migrations, AVersion12DatabaseGetsOnlyTheLaterOnesInOrder) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  migrate_to(c, 12);
  EventCapture cap;
  ASSERT_TRUE(migrate_state_database(c));
  EXPECT_EQ(versions_migrated(cap), numbers(13, schema_version));
}

// Blob literals ready to be pasted into SQL. They are 32 bytes long because the CHECKs on the id
// and hash columns refuse other lengths.
constexpr const char* id_a = "x'0101010101010101010101010101010101010101010101010101010101010101'";
constexpr const char* id_b = "x'0202020202020202020202020202020202020202020202020202020202020202'";
constexpr const char* hash_h = "x'abababababababababababababababababababababababababababababababab'";

TEST(Migrations, Version1JoinedCoffersMoveTheirFloorOutAndForgetTheirFolderState) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  migrate_to(c, 1);
  // The INSERT names no columns, so its five values must fit the table exactly as it stands at
  // version 1. The first row has a completed sequence of 5 with its hash; the second has neither.
  exec(c, std::string("INSERT INTO joined_coffers VALUES (") + id_a + ", '/r/a', 5, " + hash_h + ", 10);" +
              "INSERT INTO joined_coffers VALUES (" + id_b + ", '/r/b', NULL, NULL, 11);");
  ASSERT_TRUE(migrate_state_database(c));
  // Only the first row had a completed sequence to keep, so one floor results from two coffers.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM record_floors"), 1);
  EXPECT_EQ(query_int(c, std::string("SELECT highest_seq FROM record_floors WHERE coffer_id = ") + id_a +
                             " AND manifest_hash = " + hash_h),
            5);
  // Both rows must survive with the completed pair cleared, and the columns added later must hold
  // their defaults.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM joined_coffers WHERE completed_seq IS NULL "
                         "AND completed_manifest_hash IS NULL AND kind = 'cli' AND report_counter = 0"),
            2);
  EXPECT_EQ(query_text(c, std::string("SELECT output_dir FROM joined_coffers WHERE coffer_id = ") + id_b), "/r/b");
}

TEST(Migrations, DriveSizedCoffersBecomeTheAppsAndTheSizeColumnGoes) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  // Version 10 still has the drive_size column that the next script reads.
  migrate_to(c, 10);
  exec(c, std::string("INSERT INTO owned_coffers (coffer_id, name, root_path, cipher, created_at_ms, drive_size) "
                      "VALUES (") +
              id_a + ", 'A', '/a', 1, 1, 1000), (" + id_b + ", 'B', '/b', 0, 2, NULL);");
  // Stops right after the script that derives kind, to look at its result on its own: a size of
  // 1000 gives 'app' and NULL gives 'cli'.
  migrate_to(c, 11);
  EXPECT_EQ(query_text(c, std::string("SELECT kind FROM owned_coffers WHERE coffer_id = ") + id_a), "app");
  EXPECT_EQ(query_text(c, std::string("SELECT kind FROM owned_coffers WHERE coffer_id = ") + id_b), "cli");
  ASSERT_TRUE(migrate_state_database(c));
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_table_info('owned_coffers') WHERE name = 'drive_size'"), 0);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM owned_coffers WHERE sharing_wanted = 1 AND removing = 0 "
                         "AND has_own_folder = 1"),
            2);
}

TEST(Migrations, DevicesKeepTheirNodeIdThroughEveryRebuild) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  migrate_to(c, 1);
  // The row meets the rules of the table: the id is 1, and a path is given because the backend is
  // 'key-file'.
  exec(c, std::string("INSERT INTO device VALUES (1, ") + id_a + ", 'key-file', '/keys', 77);");
  ASSERT_TRUE(migrate_state_database(c));
  // Puts every column into one condition, so a single value lost or altered in any rebuild turns
  // the count from 1 into 0.
  EXPECT_EQ(query_int(c, std::string("SELECT count(*) FROM device WHERE node_id = ") + id_a +
                             " AND secret_backend = 'key-file' AND key_file_path = '/keys' AND created_at_ms = 77 "
                             "AND receiver_name IS NULL AND local_network_explained = 0 AND old_keys_left = 0"),
            1);
}

TEST(Migrations, ReceivedFilesAreSavedAtTheirPathAndCacheClaimsGo) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  migrate_to(c, 17);
  // At version 17 downloaded_files has no saved_as column yet, so six values fill a row. The two
  // space claims differ only in kind and size, which leaves kind to decide which of them goes.
  exec(c, std::string("INSERT INTO joined_coffers (coffer_id, output_dir, joined_at_ms) VALUES (") + id_a +
              ", '/r', 1);" + "INSERT INTO downloaded_files VALUES (" + id_a + ", 'd/x.txt', 1, 2, 3, " + hash_h +
              ");" + "INSERT INTO space_claims VALUES (" + id_a + ", 'cache', 'dev:1', 10), (" + id_a +
              ", 'download', 'dev:1', 20);");
  ASSERT_TRUE(migrate_state_database(c));
  // The column's default is an empty string, so finding the path here shows that the migration
  // filled it in for existing rows.
  EXPECT_EQ(query_text(c, "SELECT saved_as FROM downloaded_files"), "d/x.txt");
  // group_concat joins the kinds of all remaining rows, so the bare word "download" also proves
  // that just one row is left.
  EXPECT_EQ(query_text(c, "SELECT group_concat(kind) FROM space_claims"), "download");
  // Only the old cache rows were removed; the kind itself is still allowed. The id belongs to no
  // joined coffer, which this table accepts because it has no foreign key.
  exec(c, std::string("INSERT INTO space_claims VALUES (") + id_b + ", 'cache', 'dev:1', 1);");
}

TEST(Schema, TableChecksRefuseWhatNoRowMayHold) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  ASSERT_TRUE(migrate_state_database(c));
  // The reports below refer to this coffer. Without it the foreign key would refuse them all, and
  // the bad rows would fail for the wrong reason.
  exec(c, std::string("INSERT INTO owned_coffers (coffer_id, name, root_path, cipher, created_at_ms) VALUES (") +
              id_a + ", 'A', '/a', 1, 1);");
  // The text stops just before state, percent and reason, which each case supplies; ok_tail fills
  // the remaining columns with valid values.
  const std::string report = std::string("INSERT INTO reader_reports (coffer_id, reader_id, counter, seq, state, "
                                          "percent, reason, everything, kind, name, first_ms, received_ms) VALUES (") +
                             id_a + ", " + id_b + ", 1, 1, ";
  const std::string ok_tail = ", 1, 'linux', NULL, 1, 1)";
  EXPECT_TRUE(c.execute_batch(report + "'downloading', 99, NULL" + ok_tail));
  // The primary key is coffer and reader, and each insert uses the same pair. The table must be
  // empty again, or the next insert would fail as a duplicate and not because of its CHECK.
  EXPECT_TRUE(c.execute_batch("DELETE FROM reader_reports"));
  // With percent NULL the range test in the CHECK is NULL too, and SQLite lets a CHECK pass unless
  // it is false. The comparison with state is what ties percent to 'downloading'.
  EXPECT_TRUE(c.execute_batch(report + "'waiting', NULL, 'no_room'" + ok_tail));
  EXPECT_TRUE(c.execute_batch("DELETE FROM reader_reports"));
  // In order: no percent while downloading, a percent above 99, waiting without a reason, an
  // unknown reason, a percent while paused, and a reason while up to date.
  for (const char* bad : {"'downloading', NULL, NULL", "'downloading', 100, NULL", "'waiting', NULL, NULL",
                          "'waiting', NULL, 'asleep'", "'paused', 3, NULL", "'up_to_date', NULL, 'other'"}) {
    EXPECT_FALSE(c.execute_batch(report + bad + ok_tail)) << bad;
  }
  // A 'keychain' row needs no key file path, so the id is the only thing wrong with it.
  EXPECT_FALSE(c.execute_batch("INSERT INTO device (id, secret_backend, created_at_ms) VALUES (2, 'keychain', 1)"));
  EXPECT_FALSE(c.execute_batch("INSERT INTO settings (id) VALUES (2)"));
  // SQLite allows NULL in a primary key that is neither INTEGER nor declared NOT NULL, so this
  // refusal depends on the column's explicit NOT NULL.
  EXPECT_FALSE(c.execute_batch("INSERT INTO waiting_links VALUES (NULL, 1)"));
  // SQLite leaves foreign keys unchecked unless a connection turns them on. migrate_state_database
  // did so for this one, and the setting lasts after it returns.
  EXPECT_FALSE(c.execute_batch(std::string("INSERT INTO owned_files VALUES (") + id_b + ", 'p', 1, 1, 1, " +
                               hash_h + ", NULL, 0)"));  // no such owned coffer
}

// The schema that the 30 migrations leave, as SQLite records it.
constexpr std::string_view golden_schema = R"golden(
-- index downloaded_files_saved_as on downloaded_files
CREATE UNIQUE INDEX downloaded_files_saved_as ON downloaded_files (coffer_id, saved_as)
-- index owned_coffers_node_id on owned_coffers
CREATE UNIQUE INDEX owned_coffers_node_id ON owned_coffers (node_id) WHERE node_id IS NOT NULL
-- index reader_reports_by_time on reader_reports
CREATE INDEX reader_reports_by_time ON reader_reports (coffer_id, received_ms)
-- index sqlite_autoindex_joined_coffers_1 on joined_coffers

-- index sqlite_autoindex_owned_coffers_1 on owned_coffers

-- index sqlite_autoindex_record_floors_1 on record_floors

-- index sqlite_autoindex_waiting_links_1 on waiting_links

-- table device on device
CREATE TABLE "device" (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'keychain', 'protected-keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0),
  receiver_name TEXT CHECK (length(receiver_name) > 0),
  local_network_explained INTEGER NOT NULL DEFAULT 0 CHECK (local_network_explained IN (0, 1)),
  old_keys_left INTEGER NOT NULL DEFAULT 0
    CHECK (old_keys_left IN (0, 1) AND (old_keys_left = 0 OR secret_backend = 'protected-keychain'))
) STRICT
-- table downloaded_files on downloaded_files
CREATE TABLE downloaded_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32), saved_as TEXT NOT NULL DEFAULT '', inode INTEGER NOT NULL DEFAULT 0 CHECK (inode >= 0),
  PRIMARY KEY (coffer_id, path)
) STRICT, WITHOUT ROWID
-- table joined_coffers on joined_coffers
CREATE TABLE "joined_coffers" (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  output_dir TEXT NOT NULL,
  completed_seq INTEGER CHECK (completed_seq IS NULL OR completed_seq >= 0),
  completed_manifest_hash BLOB CHECK (completed_manifest_hash IS NULL OR length(completed_manifest_hash) = 32),
  joined_at_ms INTEGER NOT NULL CHECK (joined_at_ms >= 0), kind TEXT NOT NULL DEFAULT 'cli' CHECK (kind IN ('cli', 'app')), name TEXT, paused INTEGER NOT NULL DEFAULT 0 CHECK (paused IN (0, 1)), forgetting INTEGER NOT NULL DEFAULT 0 CHECK (forgetting IN (0, 1)), report_counter INTEGER NOT NULL DEFAULT 0 CHECK (report_counter >= 0),
  CHECK ((completed_seq IS NULL) = (completed_manifest_hash IS NULL))
) STRICT
-- table joined_left_out on joined_left_out
CREATE TABLE joined_left_out (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  name TEXT NOT NULL CHECK (length(name) > 0),
  PRIMARY KEY (coffer_id, name)
) STRICT, WITHOUT ROWID
-- table linked_entries on linked_entries
CREATE TABLE linked_entries (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  name TEXT NOT NULL CHECK (length(name) > 0 AND instr(name, '/') = 0),
  path TEXT NOT NULL CHECK (length(path) > 0),
  is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),
  disk INTEGER,
  added_at_ms INTEGER NOT NULL CHECK (added_at_ms >= 0), at_top INTEGER NOT NULL DEFAULT 0 CHECK (at_top IN (0, 1)),
  PRIMARY KEY (coffer_id, name)
) STRICT, WITHOUT ROWID
-- table owned_coffers on owned_coffers
CREATE TABLE owned_coffers (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  cipher INTEGER NOT NULL CHECK (cipher BETWEEN 0 AND 255),
  last_signed_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_signed_seq >= 0),
  latest_record BLOB CHECK (latest_record IS NULL OR length(latest_record) = 137),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
, drive_letter TEXT
  CHECK (drive_letter IS NULL OR (length(drive_letter) = 1 AND drive_letter BETWEEN 'A' AND 'Z')), latest_partial INTEGER NOT NULL DEFAULT 0 CHECK (latest_partial IN (0, 1)), node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32), kind TEXT NOT NULL DEFAULT 'cli' CHECK (kind IN ('app', 'cli')), image_path TEXT CHECK (image_path IS NULL OR length(image_path) > 0), sharing_wanted INTEGER NOT NULL DEFAULT 1 CHECK (sharing_wanted IN (0, 1)), removing INTEGER NOT NULL DEFAULT 0 CHECK (removing IN (0, 1)), has_own_folder INTEGER NOT NULL DEFAULT 1 CHECK (has_own_folder IN (0, 1))) STRICT
-- table owned_files on owned_files
CREATE TABLE owned_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32), plaintext_hash BLOB CHECK (plaintext_hash IS NULL OR length(plaintext_hash) = 32), inode INTEGER NOT NULL DEFAULT 0 CHECK (inode >= 0),
  PRIMARY KEY (coffer_id, path)
) STRICT, WITHOUT ROWID
-- table placing_files on placing_files
CREATE TABLE placing_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  saved_as TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (coffer_id, saved_as)
) STRICT, WITHOUT ROWID
-- table reader_reports on reader_reports
CREATE TABLE reader_reports (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  reader_id BLOB NOT NULL CHECK (length(reader_id) = 32),
  counter INTEGER NOT NULL CHECK (counter >= 0),
  seq INTEGER NOT NULL CHECK (seq >= 0),
  state TEXT NOT NULL CHECK (state IN ('downloading', 'up_to_date', 'waiting', 'paused', 'forgotten')),
  percent INTEGER CHECK ((state = 'downloading') = (percent IS NOT NULL) AND percent BETWEEN 0 AND 99),
  reason TEXT CHECK ((state = 'waiting') = (reason IS NOT NULL) AND reason IN ('sender_away', 'no_room', 'folder_missing', 'other')),
  everything INTEGER NOT NULL CHECK (everything IN (0, 1)),
  kind TEXT NOT NULL CHECK (kind IN ('macos', 'windows', 'linux', 'other')),
  name TEXT CHECK (length(name) > 0),
  first_ms INTEGER NOT NULL CHECK (first_ms >= 0),
  received_ms INTEGER NOT NULL CHECK (received_ms >= first_ms),
  hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)), fetched INTEGER NOT NULL DEFAULT 0 CHECK (fetched IN (0, 1)),
  PRIMARY KEY (coffer_id, reader_id)
) STRICT, WITHOUT ROWID
-- table record_floors on record_floors
CREATE TABLE record_floors (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  highest_seq INTEGER NOT NULL CHECK (highest_seq >= 0),
  manifest_hash BLOB NOT NULL CHECK (length(manifest_hash) = 32)
) STRICT
-- table retired_coffers on retired_coffers
CREATE TABLE retired_coffers (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  replaced_by BLOB NOT NULL CHECK (length(replaced_by) = 32),
  retired_at_ms INTEGER NOT NULL CHECK (retired_at_ms >= 0)
) STRICT, WITHOUT ROWID
-- table settings on settings
CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  start_at_login INTEGER NOT NULL DEFAULT 1 CHECK (start_at_login IN (0, 1)),
  start_at_login_told INTEGER NOT NULL DEFAULT 0 CHECK (start_at_login_told IN (0, 1))
, still_open_told INTEGER NOT NULL DEFAULT 0 CHECK (still_open_told IN (0, 1)), relays TEXT NOT NULL DEFAULT '', relays_off INTEGER NOT NULL DEFAULT 0 CHECK (relays_off IN (0, 1)))
-- table space_claims on space_claims
CREATE TABLE "space_claims" (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32),
  kind TEXT NOT NULL CHECK (kind IN ('cache', 'download', 'scratch')),
  disk TEXT NOT NULL CHECK (length(disk) > 0),
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  PRIMARY KEY (coffer_id, kind)
) STRICT, WITHOUT ROWID
-- table waiting_links on waiting_links
CREATE TABLE waiting_links (
  coffer_id BLOB NOT NULL PRIMARY KEY CHECK (length(coffer_id) = 32),
  added_at_ms INTEGER NOT NULL CHECK (added_at_ms >= 0)
)
)golden";

TEST(Schema, MatchesTheGoldenFinalSchema) {
  TempDir dir;
  Connection c = open_raw(dir.path() / "state.sqlite");
  ASSERT_TRUE(migrate_state_database(c));
  // The ORDER BY fixes the order whatever the order of creation, with indexes before tables.
  // Automatic indexes have no SQL of their own, so ifnull turns theirs into the blank lines seen
  // in the golden text.
  auto s = c.prepare("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_schema ORDER BY type, name");
  ASSERT_TRUE(s);
  std::string dump;
  // value() throws when a step fails, so an error cannot pass for the end of the rows.
  while (s->step().value()) {
    dump += "-- " + std::string(s->column_text(0)) + " " + std::string(s->column_text(1)) + " on " +
            std::string(s->column_text(2)) + "\n" + std::string(s->column_text(3)) + "\n";
  }
  // Setting this variable prints the current schema in the golden format, for use after a
  // deliberate schema change.
  if (std::getenv("LUMBREL_PRINT_SCHEMA") != nullptr) std::fputs(dump.c_str(), stdout);
  // substr(1) drops the line break that follows the opening of the raw string. The comparison is
  // on text: SQLite keeps the wording of each CREATE and appends added columns to it, so even a
  // change of spacing in a script can fail here.
  EXPECT_EQ(dump, std::string(golden_schema).substr(1));
}

}  // namespace
}  // namespace lumbrel_core::store::sqlite

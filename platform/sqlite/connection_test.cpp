/*
 * Exercises the SQLite layer against real database files, each test in a temporary folder of its
 * own. The tests cover values going in and out, error codes, the statement cache, transactions
 * between one and two connections, and which paths are accepted. Raw SQLite constants are used
 * beside the layer's own `code_` constants, which checks that the two agree.
 */
#include "platform/sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform::sqlite {
namespace {

namespace fs = std::filesystem;

// Declare it before any Connection in a test: locals die in reverse order, so the database closes
// before its folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string templ = (fs::temp_directory_path() / "lumbrel-sqlite-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Connection open_db(const fs::path& p) {
  auto c = Connection::open(p);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return std::move(*c);
}

TEST(Connection, BindsStepsAndReadsEveryValueKind) {
  TempDir dir;
  Connection db = open_db(dir.path() / "a.sqlite");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n INTEGER) STRICT;"));
  auto ins = db.prepare("INSERT INTO t (i, s, b, n) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins);
  const std::uint8_t bytes[3] = {0, 1, 255};
  ASSERT_TRUE(ins->bind_int64(1, INT64_MAX));
  // The length is given because a plain literal would end at the NUL and lose the "b".
  ASSERT_TRUE(ins->bind_text(2, std::string_view("a\0b", 3)));
  ASSERT_TRUE(ins->bind_blob(3, bytes));
  ASSERT_TRUE(ins->bind_null(4));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 1);

  auto sel = db.prepare("SELECT i, s, b, n FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->column_int64(0), INT64_MAX);
  EXPECT_EQ(sel->column_text(1), std::string_view("a\0b", 3));
  auto blob = sel->column_blob(2);
  ASSERT_EQ(blob.size(), 3u);
  EXPECT_EQ(blob[2], 255);
  EXPECT_EQ(sel->column_type(3), ValueType::Null);
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Connection, EmptyBlobIsNotNull) {
  TempDir dir;
  Connection db = open_db(dir.path() / "a.sqlite");
  // The parameter is read back through SQL, so SQLite itself says whether it got NULL: 0 for `IS
  // NULL` and a length of 0 mean an empty blob. For NULL, the first column would be 1.
  auto sel = db.prepare("SELECT ?1 IS NULL, length(?1)");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->bind_blob(1, std::span<const std::uint8_t>()));
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_int64(0), 0);
  EXPECT_EQ(sel->column_int64(1), 0);
}

TEST(Connection, ReportsFailuresWithCodesAndWords) {
  TempDir dir;
  Connection db = open_db(dir.path() / "a.sqlite");
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), SQLITE_ERROR);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  // Key 1 is taken here, so the insert below prepares well and fails only when stepped, with
  // primary code 19 and the extended code naming the primary key.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE u (k INTEGER PRIMARY KEY) STRICT; INSERT INTO u VALUES (1);"));
  auto dup = db.prepare("INSERT INTO u VALUES (1)");
  ASSERT_TRUE(dup);
  auto r = dup->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code_constraint);
  EXPECT_EQ(r.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);

  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
}

TEST(Connection, CachedStatementsAreKeptAndReused) {
  TempDir dir;
  OpenOptions opts;
  // With room for two, the three texts used below overflow the cache by one: after "SELECT 1" and
  // "SELECT 2" come back, "SELECT ?1" is at the end of the list and goes.
  opts.statement_cache_capacity = 2;
  auto db = Connection::open(dir.path() / "a.sqlite", opts);
  ASSERT_TRUE(db);
  {
    auto s = db->prepare_cached("SELECT ?1");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->bind_int64(1, 7));
    ASSERT_TRUE((*s)->step().value());
    EXPECT_EQ((*s)->column_int64(0), 7);
  }
  EXPECT_EQ(db->cached_statements(), 1u);
  {
    auto s = db->prepare_cached("SELECT ?1");
    EXPECT_EQ(db->cached_statements(), 0u);  // lent out
    // Given back reset and with bindings cleared.
    ASSERT_TRUE((*s)->step().value());
    EXPECT_TRUE((*s)->column_is_null(0));
  }
  { auto a = db->prepare_cached("SELECT 1"); }
  { auto b = db->prepare_cached("SELECT 2"); }
  EXPECT_EQ(db->cached_statements(), 2u);  // the oldest was dropped
}

TEST(Transaction, RollsBackWhenDroppedAndKeepsWhatIsCommitted) {
  TempDir dir;
  Connection db = open_db(dir.path() / "a.sqlite");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (k INTEGER) STRICT;"));
  {
    // Never committed, so the end of this block rolls the insert of 1 back.
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // Only the committed row is left; had the rollback failed to happen, both keys would be listed.
  auto s = db.prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_text(0), "2");
}

TEST(Transaction, SecondWriterGetsBusyAfterItsTimeout) {
  TempDir dir;
  Connection a = open_db(dir.path() / "a.sqlite");
  // The journal mode is stored in the file, so the second connection uses WAL as well.
  ASSERT_TRUE(a.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (k INTEGER) STRICT;"));
  OpenOptions quick;
  // The default would make the expected failure take five seconds.
  quick.busy_timeout = std::chrono::milliseconds(1);
  auto b = Connection::open(dir.path() / "a.sqlite", quick);
  ASSERT_TRUE(b);
  auto tx = Transaction::begin_immediate(a);
  ASSERT_TRUE(tx);
  // `tx` still holds the write lock, so this BEGIN fails after the short wait and opens no
  // transaction on `b`.
  auto tx2 = Transaction::begin_immediate(*b);
  ASSERT_FALSE(tx2);
  EXPECT_EQ(tx2.error().code(), code_busy);
  EXPECT_FALSE(b->in_transaction());
}

TEST(Connection, NamesThatLookLikeUrisAreFiles) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // The name must be relative to begin with "file:" when handed to open. The working folder
  // belongs to the whole process, so it is put back before the temporary folder is removed.
  fs::current_path(dir.path());
  {
    auto db = Connection::open("file:x.sqlite?mode=memory");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k INTEGER)"));
  }
  fs::current_path(old);
  // Read as a URI, mode=memory would have left no file on disk.
  EXPECT_TRUE(fs::exists(dir.path() / "file:x.sqlite?mode=memory"));
}

TEST(Connection, RefusesPathsThatAreNotUtf8) {
  TempDir dir;
  // The bytes FF and FE occur nowhere in UTF-8. The path is refused before SQLite sees it, so the
  // code is the layer's own choice.
  auto db = Connection::open(dir.path() / std::string("\xff\xfe.sqlite"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), code_cantopen);
}

TEST(Utf8, AcceptsValidAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Two-byte sequences (C3 A9 is U+00E9) and a four-byte one (U+1F600).
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  // The lead byte announces a second byte that is not there.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  // C0 AF would decode to 2F, a slash, which has a one-byte form. The next two would decode to
  // U+D800 and U+110000.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace platform::sqlite

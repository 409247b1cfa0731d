// Files written into received coffers' folders, and names left out of them.
#include <set>

#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/rules.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// `extra_condition` is joined to the WHERE as raw SQL. It must be a literal from this code that
// starts with a space, or be empty; values belong in bound parameters.
R<std::vector<DownloadedFile>> query_downloaded_files(Connection& conn, const CofferId& id,
                                                      std::string_view extra_condition) {
  const std::string sql =
      "SELECT path, saved_as, size, mtime_ns, ctime_ns, blob_hash, inode FROM downloaded_files WHERE coffer_id = ?1" +
      std::string(extra_condition) + " ORDER BY path";
  LB_TRY_SET(Statement s, prepare(conn, sql, id));
  std::vector<DownloadedFile> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    DownloadedFile f;
    // A number or hash that fails its check ends the whole query with an error, so callers get the
    // full list or none of it, not one with rows silently left out.
    LB_TRY_SET(f.size, col_u64(s, 2, "size"));
    LB_TRY_SET(f.mtime_ns, col_u64(s, 3, "mtime_ns"));
    LB_TRY_SET(f.ctime_ns, col_u64(s, 4, "ctime_ns"));
    LB_TRY_SET(f.blob_hash, col_bytes32(s, 5, "blob_hash"));
    LB_TRY_SET(f.inode, col_u64(s, 6, "inode"));
    f.path = col_text(s, 0);
    f.saved_as = col_text(s, 1);
    out.push_back(std::move(f));
  }
  return out;
}

// A coffer that is being forgotten counts as not found, so a download still running cannot add
// rows for it. Call it inside the write transaction: the answer then still holds when the rows are
// written.
R<void> require_received(Connection& conn, const CofferId& id) {
  LB_TRY_SET(bool present, exists(conn, "SELECT 1 FROM joined_coffers WHERE coffer_id = ?1 AND forgetting = 0", id));
  if (!present) return not_found();
  return {};
}

}  // namespace

StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_downloaded_files(const CofferId& id) {
  std::lock_guard lock(mutex_);
  return query_downloaded_files(conn_, id, "");
}

StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_files_saved_elsewhere(const CofferId& id) {
  std::lock_guard lock(mutex_);
  // Picks the files whose name on disk differs from their path in the coffer.
  return query_downloaded_files(conn_, id, " AND saved_as != path");
}

namespace {

// Refuses numbers that do not fit SQLite's signed 64-bit integers. Callers run it over the whole
// batch before they begin a transaction, so a bad value costs no write lock.
R<void> check_downloaded(std::span<const DownloadedFile> files) {
  for (const auto& f : files) {
    LB_TRY(check_value("file size", f.size));
    LB_TRY(check_value("mtime", f.mtime_ns));
    LB_TRY(check_value("ctime", f.ctime_ns));
    LB_TRY(check_value("inode", f.inode));
  }
  return {};
}

// Within a transaction: the rows, each replacing the placing row at its place.
R<void> insert_downloaded(Connection& conn, const CofferId& id, std::span<const DownloadedFile> files) {
  // The statements kept between calls: a download round records many files.
  LB_TRY_SET(auto stmt, conn.prepare_cached(
                            "INSERT INTO downloaded_files (coffer_id, path, saved_as, size, mtime_ns, ctime_ns, "
                            "blob_hash, inode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (coffer_id, path) "
                            "DO UPDATE SET saved_as = excluded.saved_as, size = excluded.size, mtime_ns = "
                            "excluded.mtime_ns, ctime_ns = excluded.ctime_ns, blob_hash = excluded.blob_hash, inode = "
                            "excluded.inode"));
  for (const auto& f : files) {
    // A statement that has run must be reset before SQLite takes new bindings; this also covers
    // the state in which the cached statement was left by an earlier call.
    stmt->reset();
    LB_TRY(bind_all(*stmt, id, f.path, f.saved_as, f.size, f.mtime_ns, f.ctime_ns, f.blob_hash, f.inode));
    if (auto r = stmt->run(); !r) {
      // The same path recorded again is no error, as the upsert updates its row. A constraint that
      // still fails is reported as two files at one place, for example "a" and "b" both saved as
      // "c".
      if (is_constraint(r.error())) return inconsistent("two files recorded at one place");
      return std::unexpected(to_store(std::move(r.error())));
    }
  }
  // Matches on `saved_as`, not `path`, because a placing row stands for a place on disk. It runs
  // in the caller's transaction, so after a crash a file is either still being placed or recorded
  // as downloaded, not both.
  LB_TRY_SET(auto placed,
             conn.prepare_cached("DELETE FROM placing_files WHERE coffer_id = ?1 AND saved_as = ?2"));
  for (const auto& f : files) {
    placed->reset();
    LB_TRY(bind_all(*placed, id, f.saved_as));
    LB_TRY(placed->run());
  }
  return {};
}

}  // namespace

StoreResult<void> SqliteStateStore::record_downloaded_file(const CofferId& id, std::span<const DownloadedFile> files) {
  std::lock_guard lock(mutex_);
  // An empty batch succeeds before the coffer is looked up, even for an unknown id.
  if (files.empty()) return {};
  LB_TRY(check_downloaded(files));
  // The write lock is taken at the start, so no other connection can change the coffer between the
  // check in `require_received` and the inserts.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_received(conn_, id));
  LB_TRY(insert_downloaded(conn_, id, files));
  LB_TRY(tx.commit());
  return {};
}

// Call it before fetching a batch. Each row goes away when `record_downloaded_file` records a file
// at its place, or when `settle_placing_files` clears the rest.
StoreResult<void> SqliteStateStore::record_placing_files(const CofferId& id, std::span<const PlacingFile> files) {
  std::lock_guard lock(mutex_);
  if (files.empty()) return {};
  for (const auto& f : files) {
    LB_TRY(check_value("file size", f.size));
    LB_TRY(check_value("mtime", f.mtime_ns));
  }
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_received(conn_, id));
  {
    // A place noted by an earlier round is overwritten with the new file's details, so a retry
    // does not fail on its old rows. The inner block lets go of the statement before the commit.
    LB_TRY_SET(auto stmt, conn_.prepare_cached("INSERT OR REPLACE INTO placing_files (coffer_id, saved_as, path, size, "
                                               "mtime_ns, blob_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    for (const auto& f : files) {
      stmt->reset();
      LB_TRY(bind_all(*stmt, id, f.saved_as, f.path, f.size, f.mtime_ns, f.blob_hash));
      LB_TRY(stmt->run());
    }
  }
  LB_TRY(tx.commit());
  return {};
}

// After a crash this gives the places to look at; what was found there goes to
// `settle_placing_files`.
StoreResult<std::vector<PlacingFile>> SqliteStateStore::list_placing_files(const CofferId& id) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s, prepare(conn_,
                                  "SELECT path, saved_as, size, mtime_ns, blob_hash FROM placing_files WHERE coffer_id "
                                  "= ?1 ORDER BY saved_as",
                                  id));
  std::vector<PlacingFile> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    PlacingFile f;
    LB_TRY_SET(f.size, col_u64(s, 2, "size"));
    LB_TRY_SET(f.mtime_ns, col_u64(s, 3, "mtime_ns"));
    LB_TRY_SET(f.blob_hash, col_bytes32(s, 4, "blob_hash"));
    f.path = col_text(s, 0);
    f.saved_as = col_text(s, 1);
    out.push_back(std::move(f));
  }
  return out;
}

// Ends the recovery: `found` holds the files that did reach their places. Unlike
// `record_downloaded_file` it does not return early on an empty list, since the placing rows must
// go even when nothing was found.
StoreResult<void> SqliteStateStore::settle_placing_files(const CofferId& id, std::span<const DownloadedFile> found) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_downloaded(found));
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_received(conn_, id));
  LB_TRY(insert_downloaded(conn_, id, found));
  // `insert_downloaded` has already removed the rows of the found files; this removes the others.
  // With a, b and c being placed and only a and b found, c's row goes here and c is not recorded
  // as downloaded.
  LB_TRY(execute(conn_, "DELETE FROM placing_files WHERE coffer_id = ?1", id));
  LB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteStateStore::record_downloaded_file_again(const CofferId& id, const DownloadedFile& file) {
  // The called method takes the lock itself, so none is taken here. Its upsert replaces the
  // details kept for the same path.
  return record_downloaded_file(id, std::span<const DownloadedFile>(&file, 1));
}

StoreResult<std::vector<std::string>> SqliteStateStore::list_left_out(const CofferId& id) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT name FROM joined_left_out WHERE coffer_id = ?1 ORDER BY name", id));
  std::vector<std::string> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    out.push_back(col_text(s, 0));
  }
  return out;
}

// Replaces the whole list: names not passed are dropped, and an empty span clears it.
StoreResult<void> SqliteStateStore::set_left_out(const CofferId& id, std::span<const std::string> names) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_received(conn_, id));
  std::set<std::string> sorted;  // byte order, no repeats
  for (const auto& n : names) {
    // All names are checked before the DELETE, so one bad name leaves the stored list as it was.
    if (!is_plain_short_coffer_path(n)) return inconsistent("a path left out is not a plain one");
    sorted.insert(n);
  }
  // The delete and the inserts share one transaction, so a reader on another connection sees the
  // old list or the new one, not an empty one in between.
  LB_TRY(execute(conn_, "DELETE FROM joined_left_out WHERE coffer_id = ?1", id));
  LB_TRY_SET(Statement ins, prepare(conn_, "INSERT OR IGNORE INTO joined_left_out (coffer_id, name) VALUES (?1, ?2)"));
  for (const auto& n : sorted) {
    ins.reset();
    LB_TRY(bind_all(ins, id, n));
    LB_TRY(ins.run());
  }
  // Assigning an empty statement lets go of the insert before the commit, while `ins` itself stays
  // in scope.
  ins = Statement();
  LB_TRY(tx.commit());
  return {};
}

// True when `path` is a recorded file or a folder holding one. '0' comes right after '/' in byte
// order, so for "docs" the range takes "docs/a.txt" but neither "docs-old" nor "docs0". Comparing
// a range, unlike LIKE, gives '%' and '_' in a name no special meaning.
StoreResult<bool> SqliteStateStore::has_downloaded_path(const CofferId& id, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Paths under `path` as a folder are exactly those in [path + "/", path + "0").
  LB_TRY_SET(Statement s, prepare(conn_,
                                  "SELECT EXISTS (SELECT 1 FROM downloaded_files WHERE coffer_id = ?1 AND path = ?2) "
                                  "OR EXISTS (SELECT 1 FROM downloaded_files WHERE coffer_id = ?1 AND path >= ?3 "
                                  "AND path < ?4)",
                                  id, path, path + "/", path + "0"));
  LB_TRY_SET(bool row, s.step());
  return row && s.column_int64(0) == 1;
}

// Removes rows only and touches no file on disk. A path without a row is passed over without an
// error, and the coffer itself is not looked up, so this also works for one being forgotten.
StoreResult<void> SqliteStateStore::delete_downloaded_file(const CofferId& id, std::span<const std::string> paths) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(Statement s, prepare(conn_, "DELETE FROM downloaded_files WHERE coffer_id = ?1 AND path = ?2"));
  for (const std::string& p : paths) {
    // The one statement is used again for each path and must be reset before it is bound anew.
    s.reset();
    LB_TRY(bind_all(s, id, p));
    LB_TRY(s.run());
  }
  s = Statement();
  LB_TRY(tx.commit());
  return {};
}

}  // namespace lumbrel_core::store::sqlite

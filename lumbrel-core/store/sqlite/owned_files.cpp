// What the owner last made of each shared file.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// Reads by position from the column list in query_owned_files, so the two change together. The
// path is column 0 but is taken last, after the columns whose values can be refused.
R<OwnedFile> owned_file_from_row(const Statement& s) {
  OwnedFile f;
  LB_TRY_SET(f.size, col_u64(s, 1, "size"));
  LB_TRY_SET(f.mtime_ns, col_u64(s, 2, "mtime_ns"));
  LB_TRY_SET(f.ctime_ns, col_u64(s, 3, "ctime_ns"));
  LB_TRY_SET(f.blob_hash, col_bytes32(s, 4, "blob_hash"));
  LB_TRY_SET(f.plaintext_hash, col_opt_bytes32(s, 5, "plaintext_hash"));
  LB_TRY_SET(f.inode, col_u64(s, 6, "inode"));
  f.path = col_text(s, 0);
  return f;
}

// Walks the rows in path order until they end or visit returns true; both count as success. A
// corrupt row stops the walk with an error, after the visitor has already seen the rows before it.
R<void> query_owned_files(Connection& conn, const CofferId& id, const OwnedFileVisitor& visit) {
  LB_TRY_SET(Statement s, prepare(conn,
                                  "SELECT path, size, mtime_ns, ctime_ns, blob_hash, plaintext_hash, inode FROM owned_files "
                                  "WHERE coffer_id = ?1 ORDER BY path",
                                  id));
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) return {};
    LB_TRY_SET(auto file, owned_file_from_row(s));
    if (visit(file)) return {};
  }
}

// A coffer marked as being removed counts as not found, so the writers below add no files to it
// while it waits for deletion. They call this inside their transaction, so the answer still holds
// when they write.
R<void> require_owned_coffer(Connection& conn, const CofferId& id) {
  LB_TRY_SET(bool present, exists(conn, "SELECT 1 FROM owned_coffers WHERE coffer_id = ?1 AND removing = 0", id));
  if (!present) return not_found();
  return {};
}

}  // namespace

// An unknown coffer gives an empty list, not an error: unlike the writers, neither this nor
// for_each_owned_file looks the coffer up.
StoreResult<std::vector<OwnedFile>> SqliteStateStore::list_owned_files(const CofferId& id) {
  std::lock_guard lock(mutex_);
  std::vector<OwnedFile> out;
  {
    // Held at their count from the start: grown by doubling, a large tree's
    // rows would hold up to twice their room, and three times while the last
    // growth copies them.
    LB_TRY_SET(Statement count, prepare(conn_, "SELECT COUNT(*) FROM owned_files WHERE coffer_id = ?1", id));
    LB_TRY_SET(bool row, count.step());
    if (row) {
      LB_TRY_SET(std::uint64_t rows, col_u64(count, 0, "count"));
      out.reserve(static_cast<std::size_t>(rows));
    }
  }
  LB_TRY(query_owned_files(conn_, id, [&](const OwnedFile& f) {
    out.push_back(f);
    return false;
  }));
  return out;
}

// The visitor runs with mutex_ held, so other threads calling the store wait until the walk ends.
StoreResult<void> SqliteStateStore::for_each_owned_file(const CofferId& id, const OwnedFileVisitor& visit) {
  std::lock_guard lock(mutex_);
  return query_owned_files(conn_, id, visit);
}

StoreResult<void> SqliteStateStore::upsert_owned_file(const CofferId& id, std::span<const OwnedFile> files) {
  std::lock_guard lock(mutex_);
  // All files are checked before the transaction opens, so one value too large leaves the whole
  // batch unwritten.
  for (const auto& f : files) {
    LB_TRY(check_value("file size", f.size));
    LB_TRY(check_value("mtime", f.mtime_ns));
    LB_TRY(check_value("ctime", f.ctime_ns));
    LB_TRY(check_value("inode", f.inode));
  }
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_owned_coffer(conn_, id));
  LB_TRY_SET(Statement s, prepare(conn_,
                                  "INSERT INTO owned_files (coffer_id, path, size, mtime_ns, ctime_ns, blob_hash, "
                                  "plaintext_hash, inode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                                  "ON CONFLICT (coffer_id, path) DO UPDATE SET size = excluded.size, "
                                  "mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns, "
                                  "blob_hash = excluded.blob_hash, plaintext_hash = excluded.plaintext_hash, inode = excluded.inode"));
  for (const auto& f : files) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before bind_all in each round. If a path comes twice in files, the later entry
    // overwrites the earlier one.
    s.reset();
    LB_TRY(bind_all(s, id, f.path, f.size, f.mtime_ns, f.ctime_ns, f.blob_hash, f.plaintext_hash, f.inode));
    LB_TRY(s.run());
  }
  s = Statement();
  LB_TRY(tx.commit());
  return {};
}

// Paths with no row are passed over without an error, but an unknown coffer is refused even for an
// empty list.
StoreResult<void> SqliteStateStore::delete_owned_file(const CofferId& id, std::span<const std::string> paths) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_owned_coffer(conn_, id));
  LB_TRY_SET(Statement s, prepare(conn_, "DELETE FROM owned_files WHERE coffer_id = ?1 AND path = ?2"));
  for (const auto& p : paths) {
    s.reset();
    LB_TRY(bind_all(s, id, p));
    LB_TRY(s.run());
  }
  s = Statement();
  LB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteStateStore::prune_owned_files(const CofferId& id, std::span<const std::string> keep) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY(require_owned_coffer(conn_, id));
  if (keep.empty()) {
    LB_TRY(execute(conn_, "DELETE FROM owned_files WHERE coffer_id = ?1", id));
  } else {
    // A pass keeps its paths in ascending byte order, the order of the
    // table's key: the stored paths are matched by one walk over both,
    // with no set of every path made. Any other order is looked up in one.
    std::optional<std::unordered_set<std::string_view>> kept;
    // The set holds views into keep, so the paths themselves are not copied.
    if (!std::is_sorted(keep.begin(), keep.end())) kept.emplace(keep.begin(), keep.end());
    auto next = keep.begin();
    std::string last;
    std::vector<std::string> gone;
    {
      LB_TRY_SET(Statement s, prepare(conn_, "SELECT path FROM owned_files WHERE coffer_id = ?1 ORDER BY path", id));
      for (bool first = true;; first = false) {
        LB_TRY_SET(bool row, s.step());
        if (!row) break;
        std::string p = col_text(s, 0);
        // When a row sorts below the one before it, next may already have moved past its match, so
        // the walk can no longer answer. The set takes over from this row on; earlier decisions
        // stand, as those rows came in ascending order.
        if (!kept && !first && p < last) kept.emplace(keep.begin(), keep.end());  // not in the order asked
        bool is_kept;
        // With keep a, c and stored a, b, c: a matches; for b, next moves on to c, which is not b,
        // so b goes; c then matches.
        if (kept) {
          is_kept = kept->contains(p);
        } else {
          while (next != keep.end() && *next < p) ++next;
          is_kept = next != keep.end() && *next == p;
          last = p;
        }
        // Collected now and deleted once the block has finalised the SELECT, so no row is deleted
        // from under the walk.
        if (!is_kept) gone.push_back(std::move(p));
      }
    }
    LB_TRY_SET(Statement del, prepare(conn_, "DELETE FROM owned_files WHERE coffer_id = ?1 AND path = ?2"));
    for (const auto& p : gone) {
      del.reset();
      LB_TRY(bind_all(del, id, p));
      LB_TRY(del.run());
    }
  }
  LB_TRY(tx.commit());
  return {};
}

}  // namespace lumbrel_core::store::sqlite

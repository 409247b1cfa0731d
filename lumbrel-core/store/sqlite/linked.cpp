// Linked entries of owned coffers, and waiting links.
#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// Refuses the empty name, "." and "..", and names holding a slash, a backslash or a NUL. "a/b" is
// refused, while "..." and "a.b" pass.
bool is_one_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
  // view would stop before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// Checks the entry by itself first, then against the coffer's stored state inside the transaction,
// and inserts last.
StoreResult<void> SqliteStateStore::add_linked_entry(const CofferId& id, const LinkedEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!is_one_component(entry.name)) return inconsistent("a linked entry's name is one path component");
  if (!entry.path.is_absolute()) return inconsistent("a linked entry's path is absolute");
  if (entry.at_top && !entry.is_dir) return inconsistent("only a folder is at a coffer's top");
  LB_TRY_SET(auto path, path_text(entry.path));
  LB_TRY(check_time(entry.added_at_ms));
  // An immediate transaction keeps another process from adding a second
  // entry at the top between the checks and the insert.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT has_own_folder FROM owned_coffers WHERE coffer_id = ?1 AND removing = 0", id));
  LB_TRY_SET(bool row, s.step());
  // A coffer marked as removing is treated like an unknown one.
  if (!row) return not_found();
  const bool has_own_folder = col_bool(s, 0);
  // Lets go of the finished SELECT so it is not still open during the statements and the commit
  // that follow.
  s = Statement();
  // An entry at the top needs a coffer without a folder of its own and without another such entry.
  // Other entries skip both tests.
  if (entry.at_top) {
    if (has_own_folder) return inconsistent("a coffer with a folder of its own has nothing at its top");
    LB_TRY_SET(bool top_taken,
               exists(conn_, "SELECT 1 FROM linked_entries WHERE coffer_id = ?1 AND at_top = 1", id));
    if (top_taken) return inconsistent("a coffer has at most one entry at its top");
  }
  auto inserted = execute(conn_,
                          "INSERT INTO linked_entries (coffer_id, name, path, is_dir, disk, added_at_ms, at_top) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          id, entry.name, path, entry.is_dir, entry.disk, entry.added_at_ms, entry.at_top);
  if (!inserted) {
    const auto* sq = inserted.error().get_if<StoreError::Sqlite>();
    if (sq != nullptr && is_constraint(sq->error)) {
      // A broken constraint is reported as the name being taken; other failures pass through
      // unchanged.
      return std::unexpected(StoreError(StoreError::LinkExists{entry.name}));
    }
    return std::unexpected(std::move(inserted.error()));
  }
  LB_TRY(tx.commit());
  return {};
}

StoreResult<std::vector<LinkedEntry>> SqliteStateStore::list_linked_entries(const CofferId& id) {
  std::lock_guard lock(mutex_);
  // The coffer itself is not looked up, so an unknown id gives an empty list, not an error.
  LB_TRY_SET(Statement s, prepare(conn_,
                                  "SELECT name, path, is_dir, disk, added_at_ms, at_top FROM linked_entries "
                                  "WHERE coffer_id = ?1 ORDER BY name",
                                  id));
  std::vector<LinkedEntry> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    LinkedEntry e;
    LB_TRY_SET(e.added_at_ms, col_u64(s, 4, "added_at_ms"));
    e.name = col_text(s, 0);
    e.path = col_text(s, 1);
    e.is_dir = col_bool(s, 2);
    // NULL leaves disk unset, matching an empty value bound by add_linked_entry.
    if (!s.column_is_null(3)) e.disk = s.column_int64(3);
    e.at_top = col_bool(s, 5);
    out.push_back(std::move(e));
  }
  return out;
}

// Removes the entry together with the file rows recorded under its name, in one commit.
StoreResult<void> SqliteStateStore::remove_linked_entry(const CofferId& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(Statement s,
             prepare(conn_, "SELECT at_top FROM linked_entries WHERE coffer_id = ?1 AND name = ?2", id, name));
  LB_TRY_SET(bool row, s.step());
  if (!row) return std::unexpected(StoreError(StoreError::LinkNotFound{name}));
  // The entry at the top is refused before anything is deleted.
  if (col_bool(s, 0)) return inconsistent("the folder at a coffer's top is not taken out");
  s = Statement();
  LB_TRY(execute(conn_, "DELETE FROM linked_entries WHERE coffer_id = ?1 AND name = ?2", id, name));
  // Matches the name itself and the paths below it: for "docs" that is "docs" and "docs/a.txt",
  // but not "docs2/a.txt", whose first five characters are "docs2" and not "docs/". Comparing with
  // substr instead of LIKE keeps % and _ in a name from acting as wildcards and keeps the match
  // case-sensitive.
  LB_TRY(execute(conn_,
                 "DELETE FROM owned_files WHERE coffer_id = ?1 "
                 "AND (path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/')",
                 id, name));
  LB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteStateStore::add_waiting_link(const CofferId& id, std::uint64_t added_at_ms) {
  std::lock_guard lock(mutex_);
  // The write lock covers both the check and the insert, so another process cannot join the coffer
  // in between.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  // There is no filter on forgetting, so a coffer being forgotten also blocks a new link until its
  // row is deleted.
  LB_TRY_SET(bool joined, exists(conn_, "SELECT 1 FROM joined_coffers WHERE coffer_id = ?1", id));
  if (joined) return std::unexpected(StoreError(StoreError::CofferExists{}));
  LB_TRY(check_time(added_at_ms));
  auto inserted = execute(conn_, "INSERT INTO waiting_links (coffer_id, added_at_ms) VALUES (?1, ?2)", id,
                          added_at_ms);
  if (!inserted) {
    const auto* sq = inserted.error().get_if<StoreError::Sqlite>();
    // A link already waiting gives the same CofferExists as a joined coffer, so callers cannot
    // tell the two apart.
    if (sq != nullptr && is_constraint(sq->error)) return std::unexpected(StoreError(StoreError::CofferExists{}));
    return std::unexpected(std::move(inserted.error()));
  }
  LB_TRY(tx.commit());
  return {};
}

StoreResult<std::vector<WaitingLink>> SqliteStateStore::list_waiting_links() {
  std::lock_guard lock(mutex_);
  // Oldest first, with the id deciding between links added in the same millisecond.
  LB_TRY_SET(Statement s,
             prepare(conn_, "SELECT coffer_id, added_at_ms FROM waiting_links ORDER BY added_at_ms, coffer_id"));
  std::vector<WaitingLink> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    WaitingLink w;
    // An id that is not a valid key fails the whole list instead of being left out.
    LB_TRY_SET(w.coffer_id, col_key(s, 0, "coffer_id", "invalid coffer_id"));
    LB_TRY_SET(w.added_at_ms, col_u64(s, 1, "added_at_ms"));
    out.push_back(w);
  }
  return out;
}

StoreResult<void> SqliteStateStore::delete_waiting_link(const CofferId& id) {
  std::lock_guard lock(mutex_);
  // The row count is ignored, so deleting a link that is not there succeeds. As a single statement
  // it needs no explicit transaction.
  LB_TRY(execute(conn_, "DELETE FROM waiting_links WHERE coffer_id = ?1", id));
  return {};
}

}  // namespace lumbrel_core::store::sqlite

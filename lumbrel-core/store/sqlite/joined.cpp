// Joined (received) coffers.
#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// The order is a contract: joined_coffer_from_row reads these columns by position, 0 to 7, and
// insert_joined_coffer binds ?1 to ?8 in the same order. Change all three together.
constexpr std::string_view joined_coffer_columns =
    "coffer_id, output_dir, completed_seq, completed_manifest_hash, joined_at_ms, kind, name, paused";

R<JoinedCoffer> joined_coffer_from_row(const Statement& s) {
  JoinedCoffer j;
  const bool seq_null = s.column_is_null(2);
  const bool hash_null = s.column_is_null(3);
  // The sequence and the hash are either both NULL or both set; one without the other is refused
  // as corrupt.
  if (seq_null != hash_null) return corrupt("half-set completed manifest");
  if (!seq_null) {
    CompletedVersion v;
    LB_TRY_SET(v.seq, col_u64(s, 2, "completed_seq"));
    LB_TRY_SET(v.manifest_hash, col_bytes32(s, 3, "completed_manifest_hash"));
    j.completed = v;
  }
  LB_TRY_SET(j.coffer_id, col_key(s, 0, "coffer_id", "invalid coffer_id"));
  LB_TRY_SET(j.joined_at_ms, col_u64(s, 4, "joined_at_ms"));
  LB_TRY_SET(j.kind, coffer_kind_from_text(s.column_text(5)));
  j.output_dir = col_text(s, 1);
  j.name = col_opt_text(s, 6);
  j.paused = col_bool(s, 7);
  return j;
}

// Takes no lock itself, so the caller must hold mutex_. One unreadable row fails the whole list
// rather than being skipped. The id in the ORDER BY keeps the order fixed among coffers joined in
// the same millisecond.
R<std::vector<JoinedCoffer>> list_joined(Connection& conn, bool forgetting) {
  const std::string sql = "SELECT " + std::string(joined_coffer_columns) +
                          " FROM joined_coffers WHERE forgetting = ?1 ORDER BY joined_at_ms, coffer_id";
  LB_TRY_SET(Statement s, prepare(conn, sql, forgetting));
  std::vector<JoinedCoffer> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    LB_TRY_SET(auto j, joined_coffer_from_row(s));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Checks the path and the numbers before opening the transaction, then adds the coffer and removes
// its waiting link in one commit.
StoreResult<void> SqliteStateStore::insert_joined_coffer(const JoinedCoffer& coffer) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto dir, path_text(coffer.output_dir));
  LB_TRY(check_time(coffer.joined_at_ms));
  if (coffer.completed) LB_TRY(check_seq(coffer.completed->seq));
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  // Both stay empty for a coffer without a completed version and are stored as NULL together,
  // which keeps the pair rule that reading checks.
  std::optional<std::uint64_t> seq;
  std::optional<Hash> hash;
  if (coffer.completed) {
    seq = coffer.completed->seq;
    hash = coffer.completed->manifest_hash;
  }
  const std::string sql = "INSERT INTO joined_coffers (" + std::string(joined_coffer_columns) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  auto inserted = execute(conn_, sql, coffer.coffer_id, dir, seq, hash, coffer.joined_at_ms,
                          coffer_kind_text(coffer.kind), coffer.name, coffer.paused);
  if (!inserted) {
    const auto* sq = inserted.error().get_if<StoreError::Sqlite>();
    // A broken constraint is reported as the coffer being there already; other failures keep their
    // own error.
    if (sq != nullptr && is_constraint(sq->error)) return std::unexpected(StoreError(StoreError::CofferExists{}));
    return std::unexpected(std::move(inserted.error()));
  }
  // Done in the same transaction, so the coffer is not seen as both waiting and joined.
  // add_waiting_link guards the other direction.
  LB_TRY(execute(conn_, "DELETE FROM waiting_links WHERE coffer_id = ?1", coffer.coffer_id));
  LB_TRY(tx.commit());
  return {};
}

StoreResult<std::optional<JoinedCoffer>> SqliteStateStore::get_joined_coffer(const CofferId& id) {
  std::lock_guard lock(mutex_);
  const std::string sql = "SELECT " + std::string(joined_coffer_columns) +
                          " FROM joined_coffers WHERE coffer_id = ?1 AND forgetting = 0";
  LB_TRY_SET(Statement s, prepare(conn_, sql, id));
  LB_TRY_SET(bool row, s.step());
  // An unknown coffer and one being forgotten both give an empty optional, not an error.
  if (!row) return std::optional<JoinedCoffer>();
  LB_TRY_SET(auto j, joined_coffer_from_row(s));
  return std::optional<JoinedCoffer>(std::move(j));
}

StoreResult<std::vector<JoinedCoffer>> SqliteStateStore::list_joined_coffers() {
  std::lock_guard lock(mutex_);
  return list_joined(conn_, false);
}

StoreResult<std::vector<JoinedCoffer>> SqliteStateStore::list_forgetting_joined_coffers() {
  std::lock_guard lock(mutex_);
  // These are the rows update_joined_coffer has marked with Forget, the state delete_joined_coffer
  // requires.
  return list_joined(conn_, true);
}

// Moves the coffer to another folder and starts its download state afresh: the completed version
// and the downloaded_files and placing_files rows go in the same commit. The OutputDir change of
// update_joined_coffer alters the path alone and keeps all of these.
StoreResult<void> SqliteStateStore::set_output_dir(const CofferId& id, const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(auto text, path_text(dir));
  LB_TRY_SET(auto changed, execute(conn_,
                                   "UPDATE joined_coffers SET output_dir = ?1, completed_seq = NULL, "
                                   "completed_manifest_hash = NULL WHERE coffer_id = ?2 AND forgetting = 0",
                                   text, id));
  // No row matched, so the coffer is unknown or being forgotten; the method leaves before the
  // deletes and without a commit.
  if (changed != 1) return not_found();
  LB_TRY(execute(conn_, "DELETE FROM downloaded_files WHERE coffer_id = ?1", id));
  LB_TRY(execute(conn_, "DELETE FROM placing_files WHERE coffer_id = ?1", id));
  LB_TRY(tx.commit());
  return {};
}

// Applies the one change the variant holds. Each branch runs a single UPDATE, which SQLite makes
// atomic by itself, so no explicit transaction is opened.
StoreResult<void> SqliteStateStore::update_joined_coffer(const CofferId& id, const JoinedChange& change) {
  std::lock_guard lock(mutex_);
  // The 0 is a placeholder; the branch that runs replaces it with its own row count or error.
  R<std::int64_t> changed = 0;
  const auto& c = change.change;
  if (const auto* name = std::get_if<JoinedChange::Name>(&c)) {
    changed = execute(conn_, "UPDATE joined_coffers SET name = ?1 WHERE coffer_id = ?2 AND forgetting = 0",
                      name->name, id);
  } else if (const auto* kind = std::get_if<JoinedChange::Kind>(&c)) {
    changed = execute(conn_, "UPDATE joined_coffers SET kind = ?1 WHERE coffer_id = ?2 AND forgetting = 0",
                      coffer_kind_text(kind->kind), id);
  } else if (const auto* paused = std::get_if<JoinedChange::Paused>(&c)) {
    changed = execute(conn_, "UPDATE joined_coffers SET paused = ?1 WHERE coffer_id = ?2 AND forgetting = 0",
                      paused->paused, id);
  } else if (std::holds_alternative<JoinedChange::Forget>(c)) {
    // This only sets the mark. The row leaves the normal reads but stays until
    // delete_joined_coffer, and since the WHERE wants an unmarked row, a second Forget answers not
    // found.
    changed = execute(conn_, "UPDATE joined_coffers SET forgetting = ?1 WHERE coffer_id = ?2 AND forgetting = 0", 1,
                      id);
  } else {
    // The last alternative is assumed here: std::get throws if the variant holds one that no
    // branch above handles.
    const auto& out = std::get<JoinedChange::OutputDir>(c);
    LB_TRY_SET(auto text, path_text(out.path));
    changed = execute(conn_, "UPDATE joined_coffers SET output_dir = ?1 WHERE coffer_id = ?2 AND forgetting = 0",
                      text, id);
  }
  LB_TRY_SET(auto n, std::move(changed));
  // Setting a value the row already has still counts as 1, so this means a missing or marked
  // coffer.
  if (n != 1) return not_found();
  return {};
}

// The second stage of forgetting: it works on a coffer already marked by Forget, and removes its
// rows from five tables in one commit.
StoreResult<void> SqliteStateStore::delete_joined_coffer(const CofferId& id) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(bool marked,
             exists(conn_, "SELECT 1 FROM joined_coffers WHERE coffer_id = ?1 AND forgetting = 1", id));
  // An unmarked coffer and an unknown one get the same refusal, so repeating a finished delete is
  // an error.
  if (!marked) return inconsistent("only a received coffer marked as being forgotten is forgotten");
  // Each statement takes the id as its one parameter. Space claims of other kinds under the same
  // id are left in place.
  for (std::string_view sql : {"DELETE FROM downloaded_files WHERE coffer_id = ?1",
                               "DELETE FROM placing_files WHERE coffer_id = ?1",
                               "DELETE FROM joined_left_out WHERE coffer_id = ?1",
                               "DELETE FROM space_claims WHERE coffer_id = ?1 AND kind IN ('download', 'scratch')",
                               "DELETE FROM joined_coffers WHERE coffer_id = ?1"}) {
    LB_TRY(execute(conn_, sql, id));
  }
  LB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteStateStore::set_completed(const CofferId& id, const CompletedVersion& version) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_seq(version.seq));
  // Taking the write lock before the floor is read keeps another process from changing it before
  // the update.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  {
    // The version must not be above the highest sequence in record_floors: with a floor of 5,
    // version 5 passes and 6 is refused, as is a coffer with no floor row. The block ends the read
    // statement before the update and the commit.
    LB_TRY_SET(Statement s, prepare(conn_, "SELECT highest_seq FROM record_floors WHERE coffer_id = ?1", id));
    LB_TRY_SET(bool row, s.step());
    // A negative floor is below every version.
    if (!row || s.column_int64(0) < 0 || static_cast<std::uint64_t>(s.column_int64(0)) < version.seq) {
      return inconsistent("a download completed for a record that was never accepted");
    }
  }
  LB_TRY_SET(auto changed, execute(conn_,
                                   "UPDATE joined_coffers SET completed_seq = ?1, completed_manifest_hash = ?2 "
                                   "WHERE coffer_id = ?3 AND forgetting = 0",
                                   version.seq, version.manifest_hash, id));
  if (changed != 1) return not_found();
  LB_TRY(tx.commit());
  return {};
}

// Reads, raises and stores the counter under one write lock, so neither threads nor other
// processes can get the same number for a coffer.
StoreResult<std::uint64_t> SqliteStateStore::next_report_counter(const CofferId& id, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_time(now_ms));
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  std::uint64_t stored = 0;
  {
    LB_TRY_SET(Statement s,
               prepare(conn_, "SELECT report_counter FROM joined_coffers WHERE coffer_id = ?1 AND forgetting = 0", id));
    LB_TRY_SET(bool row, s.step());
    if (!row) return not_found();
    LB_TRY_SET(stored, col_u64(s, 0, "report_counter"));
  }
  // The result is above the stored value whatever the clock says: stored 7 with time 5 gives 8,
  // and stored 7 with time 1000 gives 1000. col_u64 has ruled out negative values, so adding 1
  // cannot wrap.
  const std::uint64_t next = std::max(stored + 1, now_ms);
  // At the limit the call fails and the stored counter stays as it was.
  if (next > max_stored) return std::unexpected(StoreError(StoreError::SeqOutOfRange{next}));
  // The forgetting mark needs no second test, because the read above made it inside the same
  // transaction.
  LB_TRY(execute(conn_, "UPDATE joined_coffers SET report_counter = ?1 WHERE coffer_id = ?2", next, id));
  LB_TRY(tx.commit());
  // Handed out after the commit, so a number the caller sees is already stored.
  return next;
}

}  // namespace lumbrel_core::store::sqlite

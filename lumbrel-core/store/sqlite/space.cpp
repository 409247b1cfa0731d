// Space claims: the stored half of the space ledger.
#include "lumbrel-core/store/sqlite/log_targets.hpp"
#include "platform/log/log.hpp"
#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// Must stay the inverse of claim_kind_text, which the writers below store: a kind known only there
// would be written and then skipped on every read. The match is exact, so "Cache" gives nullopt.
std::optional<ClaimKind> claim_kind_from_text(std::string_view t) {
  if (t == "cache") return ClaimKind::Cache;
  if (t == "download") return ClaimKind::Download;
  if (t == "scratch") return ClaimKind::Scratch;
  return std::nullopt;
}

// Takes no lock itself, so callers hold mutex_ already; put_space_claim needs this read inside its
// own transaction.
R<std::vector<SpaceClaim>> read_space_claims(Connection& conn) {
  LB_TRY_SET(Statement s, prepare(conn, "SELECT coffer_id, kind, disk, bytes FROM space_claims ORDER BY coffer_id, kind"));
  std::vector<SpaceClaim> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    SpaceClaim c;
    // A bad id or a negative size ends the whole read with an error, while an unknown kind costs
    // only its own row.
    LB_TRY_SET(c.coffer_id, col_key(s, 0, "coffer_id", "a claim's coffer id is not a key"));
    const auto kind = claim_kind_from_text(s.column_text(1));
    if (!kind) {
      LOG_WARN(target_space, "a claim of an unknown kind is not counted", {{"kind", col_text(s, 1)}});
      continue;
    }
    c.kind = *kind;
    LB_TRY_SET(c.bytes, col_u64(s, 3, "bytes"));
    c.disk = col_text(s, 2);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

StoreResult<std::vector<SpaceClaim>> SqliteStateStore::list_space_claims() {
  std::lock_guard lock(mutex_);
  return read_space_claims(conn_);
}

StoreResult<std::vector<SpaceClaim>> SqliteStateStore::put_space_claim(const DecideClaims& decide) {
  std::lock_guard lock(mutex_);
  // The write lock is taken before the read, so no other process can change the claims between
  // what decide sees and what is stored.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(auto current, read_space_claims(conn_));
  std::vector<SpaceClaim> decided = decide(current);
  // Claims are checked and written one by one: a refusal at the second returns with the first
  // already inserted, and leaving without a commit rolls that back. Of two claims with the same
  // coffer and kind, the later wins.
  for (const auto& c : decided) {
    LB_TRY(check_value("bytes", c.bytes));
    if (c.disk.empty()) return inconsistent("a claim names its disk");
    LB_TRY(execute(conn_,
                   "INSERT INTO space_claims (coffer_id, kind, disk, bytes) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT (coffer_id, kind) DO UPDATE SET disk = ?3, bytes = ?4",
                   c.coffer_id, claim_kind_text(c.kind), c.disk, c.bytes));
  }
  LB_TRY(tx.commit());
  return decided;
}

StoreResult<void> SqliteStateStore::set_space_claim_bytes(const CofferId& id, ClaimKind kind, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_value("bytes", bytes));
  LB_TRY(execute(conn_, "UPDATE space_claims SET bytes = ?1 WHERE coffer_id = ?2 AND kind = ?3", bytes, id,
                 claim_kind_text(kind)));
  return {};
}

StoreResult<void> SqliteStateStore::delete_space_claim(const CofferId& id, ClaimKind kind) {
  std::lock_guard lock(mutex_);
  LB_TRY(execute(conn_, "DELETE FROM space_claims WHERE coffer_id = ?1 AND kind = ?2", id, claim_kind_text(kind)));
  return {};
}

}  // namespace lumbrel_core::store::sqlite

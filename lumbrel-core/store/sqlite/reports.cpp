// Record floors and readers' reports.
#include <algorithm>

#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/rules.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// Stops at 0 instead of wrapping when the clock reads less than the keep time. Deleting uses
// received_ms below the cut and listing uses received_ms at or above it, so a row exactly at the
// cut survives both.
std::uint64_t keep_cut(std::uint64_t now_ms) { return now_ms < report_keep_ms ? 0 : now_ms - report_keep_ms; }

// These texts match the CHECK on reason in reader_reports. An unknown text gives nullopt, which
// read_reader_report_row turns into a corrupt error instead of falling back to Other.
std::optional<WaitReason> wait_reason_from_text(std::string_view t) {
  if (t == "sender_away") return WaitReason::SenderAway;
  if (t == "no_room") return WaitReason::NoRoom;
  if (t == "folder_missing") return WaitReason::FolderMissing;
  if (t == "other") return WaitReason::Other;
  return std::nullopt;
}

std::optional<ComputerKind> computer_kind_from_text(std::string_view t) {
  if (t == "macos") return ComputerKind::Macos;
  if (t == "windows") return ComputerKind::Windows;
  if (t == "linux") return ComputerKind::Linux;
  if (t == "other") return ComputerKind::Other;
  return std::nullopt;
}

// Columns: reader_id, counter, seq, state, percent, reason, everything, kind, name, first_ms, received_ms.
R<StoredReaderReport> read_reader_report_row(const Statement& s) {
  StoredReaderReport r;
  LB_TRY_SET(r.reader_id, col_bytes32(s, 0, "reader_id"));
  LB_TRY_SET(r.counter, col_u64(s, 1, "counter"));
  LB_TRY_SET(r.seq, col_u64(s, 2, "seq"));
  const std::string state = col_text(s, 3);
  const bool has_percent = !s.column_is_null(4);
  const bool has_reason = !s.column_is_null(5);
  const auto bad_state = [&] { return corrupt("report state " + state); };
  // SQLite reads a NULL integer as 0, so without has_percent a missing percent would pass as a
  // download at 0. The range is 0 to 99, as in the table's CHECK.
  if (state == "downloading") {
    const std::int64_t p = s.column_int64(4);
    if (!has_percent || has_reason || p < 0 || p > 99) return bad_state();
    r.state.value = ReportState::Downloading{static_cast<std::uint8_t>(p)};
  } else if (state == "waiting") {
    if (has_percent || !has_reason) return bad_state();
    const std::string reason = col_text(s, 5);
    const auto w = wait_reason_from_text(reason);
    if (!w) return corrupt("wait reason " + reason);
    r.state.value = ReportState::Waiting{*w};
  } else {
    // The remaining states carry no detail, so a percent or reason beside them marks the row as
    // corrupt, even before the state's text is known to be valid.
    if (has_percent || has_reason) return bad_state();
    if (state == "up_to_date") {
      r.state.value = ReportState::UpToDate{};
    } else if (state == "paused") {
      r.state.value = ReportState::Paused{};
    } else if (state == "forgotten") {
      r.state.value = ReportState::Forgotten{};
    } else {
      return bad_state();
    }
  }
  const std::string kind = col_text(s, 7);
  const auto k = computer_kind_from_text(kind);
  if (!k) return corrupt("computer kind " + kind);
  r.kind = *k;
  LB_TRY_SET(r.first_ms, col_u64(s, 9, "first_ms"));
  LB_TRY_SET(r.received_ms, col_u64(s, 10, "received_ms"));
  r.everything = col_bool(s, 6);
  r.name = col_opt_text(s, 8);
  return r;
}

struct SeenRow {
  ReaderId reader_id;
  std::uint64_t received_ms;
  bool hidden;
  bool fetched;
};

// Hidden rows are read too, so they count towards max_readers and can be picked to give way.
R<std::vector<SeenRow>> query_reader_seen_rows(Connection& conn, const CofferId& id) {
  LB_TRY_SET(Statement s, prepare(conn,
                                  "SELECT reader_id, received_ms, hidden, fetched FROM reader_reports "
                                  "WHERE coffer_id = ?1",
                                  id));
  std::vector<SeenRow> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    SeenRow r;
    LB_TRY_SET(r.reader_id, col_bytes32(s, 0, "reader_id"));
    LB_TRY_SET(r.received_ms, col_u64(s, 1, "received_ms"));
    r.hidden = col_bool(s, 2);
    r.fetched = col_bool(s, 3);
    out.push_back(r);
  }
  return out;
}

// The oldest row of `rows` that `pick` takes: smallest time, then smallest id.
template <class Pick>
const SeenRow* oldest(const std::vector<SeenRow>& rows, Pick pick) {
  // The query sets no order, so the id settles ties and the choice doesn't depend on how rows
  // arrive. With times 5, 3 and 3, the row with the smaller id of the two 3s wins.
  const SeenRow* best = nullptr;
  for (const auto& r : rows) {
    if (!pick(r)) continue;
    if (best == nullptr || r.received_ms < best->received_ms ||
        (r.received_ms == best->received_ms && r.reader_id < best->reader_id)) {
      best = &r;
    }
  }
  return best;
}

// The row that gives way to a new reader in a full coffer, or none (`Full`).
// A reader that never read the coffer takes free room only; one that did
// first takes the place of the oldest that never did, so keys made only to
// report cannot keep real receivers off the list.
const SeenRow* giving_way(const std::vector<SeenRow>& rows, bool fetched, std::uint64_t now_ms) {
  if (!fetched) return nullptr;
  // Hidden or shown makes no difference here. Past this line, each row in the list has fetched
  // set.
  if (const SeenRow* unproven = oldest(rows, [](const SeenRow& r) { return !r.fetched; })) return unproven;
  if (const SeenRow* shown = oldest(rows, [](const SeenRow& r) { return !r.hidden; })) {
    // A row received after now_ms, as when the clock was set back, counts as age 0. With 900
    // received and 800 now, the unsigned difference would wrap to a huge age and the row would
    // look stale.
    const std::uint64_t age = shown->received_ms > now_ms ? 0 : now_ms - shown->received_ms;
    if (age >= reader_stale_ms) return shown;
  }
  // Reached when the oldest shown row is still fresh or no row is shown. With no hidden row
  // either, this is null and the caller answers Full.
  return oldest(rows, [](const SeenRow& r) { return r.hidden; });
}

}  // namespace

StoreResult<std::optional<RecordFloor>> SqliteStateStore::get_record_floor(const CofferId& id) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT highest_seq, manifest_hash FROM record_floors WHERE coffer_id = ?1", id));
  LB_TRY_SET(bool row, s.step());
  if (!row) return std::optional<RecordFloor>();
  RecordFloor f;
  LB_TRY_SET(f.highest_seq, col_u64(s, 0, "highest_seq"));
  LB_TRY_SET(f.manifest_hash, col_bytes32(s, 1, "manifest_hash"));
  return std::optional<RecordFloor>(f);
}

StoreResult<void> SqliteStateStore::raise_record_floor(const ManifestRecord& record) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_seq(record.seq));
  // The WHERE on the update lets the floor only rise. With 7 stored, a record with seq 8 changes
  // one row; seq 7 or 6 changes none, even if its hash differs, and ends in NotNewer below. A
  // coffer without a floor gets one by the insert.
  LB_TRY_SET(auto changed, execute(conn_,
                                   "INSERT INTO record_floors (coffer_id, highest_seq, manifest_hash) "
                                   "VALUES (?3, ?1, ?2) ON CONFLICT (coffer_id) DO UPDATE SET "
                                   "highest_seq = excluded.highest_seq, manifest_hash = excluded.manifest_hash "
                                   "WHERE record_floors.highest_seq < excluded.highest_seq",
                                   record.seq, record.manifest_hash, record.coffer_id));
  if (changed == 1) return {};
  // Needed only to tell the caller which seq stood in the way. The mutex is still held from the
  // upsert.
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT highest_seq FROM record_floors WHERE coffer_id = ?1", record.coffer_id));
  LB_TRY_SET(bool row, s.step());
  std::uint64_t stored = 0;
  if (row) {
    LB_TRY_SET(stored, col_u64(s, 0, "highest_seq"));
  }
  return std::unexpected(StoreError(StoreError::NotNewer{record.seq, stored}));
}

StoreResult<ReportOutcome> SqliteStateStore::save_reader_report(const CofferId& id, const ReaderId& reader,
                                                                const ReaderReport& report, std::uint64_t now_ms,
                                                                const ReaderAdmission& admission) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_seq(report.seq));
  LB_TRY(check_seq(report.counter));
  LB_TRY(check_time(now_ms));
  // Both stay empty, and so are stored as NULL, unless the state calls for them; the table's
  // CHECKs demand exactly that pairing.
  std::optional<std::int64_t> percent;
  std::optional<std::string_view> reason;
  if (const auto* d = std::get_if<ReportState::Downloading>(&report.state.value)) {
    if (d->percent >= 100) return inconsistent("a percent is below 100");
    percent = d->percent;
  }
  if (const auto* w = std::get_if<ReportState::Waiting>(&report.state.value)) reason = wait_reason_text(w->reason);
  if (report.name && !is_valid_receiver_name(*report.name)) return inconsistent("a reader's name breaks the rules");
  const bool forgotten = std::holds_alternative<ReportState::Forgotten>(report.state.value);

  // Takes SQLite's write lock before the first read, so no other connection can change the rows
  // between the checks below and the insert that relies on them.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  // A coffer in the middle of its removal counts as not found, so it gains no new reports.
  LB_TRY_SET(bool owned, exists(conn_, "SELECT 1 FROM owned_coffers WHERE coffer_id = ?1 AND removing = 0", id));
  if (!owned) return not_found();
  // Runs before the lookup and the count, so expired rows hold no place and an expired reader is
  // treated as new. The early returns below commit, rather than just leave, to keep this cleanup.
  LB_TRY(execute(conn_, "DELETE FROM reader_reports WHERE coffer_id = ?1 AND received_ms < ?2", id, keep_cut(now_ms)));

  std::uint64_t first_ms = now_ms;
  bool known = false;
  bool fetched = admission.fetched;
  {
    LB_TRY_SET(Statement s, prepare(conn_,
                                    "SELECT counter, first_ms, fetched FROM reader_reports WHERE coffer_id = ?1 "
                                    "AND reader_id = ?2",
                                    id, reader));
    LB_TRY_SET(bool row, s.step());
    if (row) {
      known = true;
      LB_TRY_SET(auto kept, col_u64(s, 0, "counter"));
      // Counters must grow strictly. With 5 kept, a report with 5 or 4 is stale and changes
      // nothing in the reader's row; 6 goes on.
      if (kept >= report.counter) {
        // Lets go of the SELECT, which still stands on its row, before the commit. The block
        // around it does the same for the other paths.
        s = Statement();
        LB_TRY(tx.commit());
        return ReportOutcome::Stale;
      }
      LB_TRY_SET(first_ms, col_u64(s, 1, "first_ms"));
      // Once a reader has been marked as having fetched, later reports keep the mark even when
      // their admission lacks it.
      fetched = fetched || col_bool(s, 2);
    }
  }
  // There is no row to hide, and storing one would use up a place for a reader that is leaving.
  if (!known && forgotten) {
    LB_TRY(tx.commit());
    return ReportOutcome::Ignored;
  }
  if (!known) {
    LB_TRY_SET(auto rows, query_reader_seen_rows(conn_, id));
    std::optional<ReaderId> gives_way;
    if (rows.size() >= max_readers) {
      const SeenRow* row = giving_way(rows, fetched, now_ms);
      if (row == nullptr) {
        LB_TRY(tx.commit());
        return ReportOutcome::Full;
      }
      gives_way = row->reader_id;
    }
    // Asked last, once a place is certain, so known readers and those answered Full never reach
    // it. An empty may_add means yes. It runs with mutex_ held and the transaction open.
    if (admission.may_add && !admission.may_add()) {
      LB_TRY(tx.commit());
      return ReportOutcome::Throttled;
    }
    // The delete waits for may_add, so a throttled newcomer costs nobody their place.
    if (gives_way) {
      LB_TRY(execute(conn_, "DELETE FROM reader_reports WHERE coffer_id = ?1 AND reader_id = ?2", id, *gives_way));
    }
    first_ms = now_ms;
  }
  // Replaces the whole row, so anything to be kept must be passed in again, as first_ms and
  // fetched are. Hidden is set afresh from the state: a newer report brings a hidden reader back
  // into the list unless it says forgotten. The min keeps the CHECK that received_ms is not below
  // first_ms: with first_ms 1000 and a clock set back to 900, both become 900.
  LB_TRY(execute(conn_,
                 "INSERT OR REPLACE INTO reader_reports (coffer_id, reader_id, counter, seq, state, percent, reason, "
                 "everything, kind, name, first_ms, received_ms, hidden, fetched) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                 id, reader, report.counter, report.seq, report_state_text(report.state), percent, reason,
                 report.everything, computer_kind_text(report.kind), report.name, std::min(first_ms, now_ms), now_ms,
                 forgotten, fetched));
  LB_TRY(tx.commit());
  return ReportOutcome::Kept;
}

StoreResult<std::vector<StoredReaderReport>> SqliteStateStore::list_reader_reports(const CofferId& id,
                                                                                   std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  // Expired rows are deleted when a report is saved, not here, so a quiet coffer may still hold
  // some and the query must filter them out.
  const std::uint64_t cut = keep_cut(now_ms);
  LB_TRY(check_time(cut));
  LB_TRY_SET(Statement s, prepare(conn_,
                                  "SELECT reader_id, counter, seq, state, percent, reason, everything, kind, name, "
                                  "first_ms, received_ms FROM reader_reports WHERE coffer_id = ?1 AND hidden = 0 "
                                  "AND received_ms >= ?2 ORDER BY received_ms DESC, reader_id",
                                  id, cut));
  std::vector<StoredReaderReport> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    // One corrupt row fails the whole list instead of being skipped.
    LB_TRY_SET(auto r, read_reader_report_row(s));
    out.push_back(std::move(r));
  }
  return out;
}

StoreResult<void> SqliteStateStore::hide_reader(const CofferId& id, const ReaderId& reader) {
  std::lock_guard lock(mutex_);
  // The row stays, and with it the counter, so an old report sent again is still stale. Hiding an
  // unknown reader changes nothing and succeeds.
  LB_TRY(execute(conn_, "UPDATE reader_reports SET hidden = 1 WHERE coffer_id = ?1 AND reader_id = ?2", id, reader));
  return {};
}

StoreResult<void> SqliteStateStore::hide_all_readers(const CofferId& id) {
  std::lock_guard lock(mutex_);
  LB_TRY(execute(conn_, "UPDATE reader_reports SET hidden = 1 WHERE coffer_id = ?1", id));
  return {};
}

}  // namespace lumbrel_core::store::sqlite

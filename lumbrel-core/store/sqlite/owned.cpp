// Owned coffers and retired coffer ids.
#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// One list serves both directions: insert_owned_row binds ?1 to ?14 in this order, and
// owned_coffer_from_row reads columns 0 to 13 by number, so kind is ?11 when written and column 10
// when read. A name added or moved here must be followed in both functions. The removing column is
// left out, so an insert leaves it to the schema.
constexpr std::string_view owned_coffer_columns =
    "coffer_id, name, root_path, cipher, last_signed_seq, latest_record, created_at_ms, drive_letter, "
    "latest_partial, node_id, kind, image_path, sharing_wanted, has_own_folder";

bool is_drive_letter(char c) { return c >= 'A' && c <= 'Z'; }

// The paths as the UTF-8 text that goes into the row, converted during the checks so that a bad
// path is refused before a statement is made.
struct OwnedTexts {
  std::string root_path;
  std::optional<std::string> image_path;
};

// The write checks, in their order.
R<OwnedTexts> owned_coffer_write_checks(const OwnedCoffer& c) {
  LB_TRY(check_seq(c.last_signed_seq));
  if (c.drive_letter && !is_drive_letter(*c.drive_letter)) return inconsistent("a drive letter must be A to Z");
  LB_TRY(check_time(c.created_at_ms));
  OwnedTexts t;
  LB_TRY_SET(t.root_path, path_text(c.root_path));
  // A coffer without a record must be at seq 0; one with a record must match it in id and seq. So
  // last_signed_seq 3 needs this coffer's record with seq 3, while 3 with no record, or with a
  // record of seq 4, is refused.
  if (!c.latest_record) {
    if (c.last_signed_seq != 0) return inconsistent("a coffer that has signed must keep its latest record");
  } else {
    if (c.latest_record->record.coffer_id != c.coffer_id) return inconsistent("record belongs to another coffer");
    if (c.latest_record->record.seq != c.last_signed_seq) {
      return inconsistent("record seq differs from last_signed_seq");
    }
  }
  if (c.image_path) {
    LB_TRY_SET(t.image_path, path_text(*c.image_path));
  }
  return t;
}

// Expects c to have passed owned_coffer_write_checks, with t the texts that came back from it;
// nothing is checked again here. It opens no transaction, so retire_and_replace_coffer can run it
// inside its own.
R<void> insert_owned_row(Connection& conn, const OwnedCoffer& c, const OwnedTexts& t) {
  std::optional<std::array<std::uint8_t, signed_record_length>> record;
  if (c.latest_record) record = record_to_bytes(*c.latest_record);
  std::optional<std::string> letter;
  if (c.drive_letter) letter = std::string(1, *c.drive_letter);
  const std::string sql = "INSERT INTO owned_coffers (" + std::string(owned_coffer_columns) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
  LB_TRY_SET(Statement s, prepare(conn, sql, c.coffer_id, c.name, t.root_path, static_cast<int>(c.cipher),
                                  c.last_signed_seq, record, c.created_at_ms, letter, c.latest_partial, c.node_id,
                                  coffer_kind_text(c.kind), t.image_path, c.sharing_wanted, c.has_own_folder));
  // A coffer id or node id already in the table breaks a constraint, and callers get CofferExists
  // for it; other database errors pass through to_store.
  if (auto r = s.run(); !r) {
    if (is_constraint(r.error())) return std::unexpected(StoreError(StoreError::CofferExists{}));
    return std::unexpected(to_store(std::move(r.error())));
  }
  return {};
}

// The row checks, in their order.
R<OwnedCoffer> owned_coffer_from_row(const Statement& s) {
  OwnedCoffer c;
  // Checked at full width before the narrowing: 256 cast to uint8_t would be 0 and pass for a
  // known cipher.
  const std::int64_t cipher = s.column_int64(3);
  if (cipher != 0 && cipher != 1) return corrupt("unknown cipher " + std::to_string(cipher));
  c.cipher = static_cast<std::uint8_t>(cipher);
  if (!s.column_is_null(5)) {
    auto rec = record_from_bytes(s.column_blob(5));
    if (!rec) return corrupt("latest_record: " + rec.error().message());
    c.latest_record = *rec;
  }
  LB_TRY_SET(c.coffer_id, col_key(s, 0, "coffer_id", "invalid coffer_id"));
  LB_TRY_SET(c.last_signed_seq, col_u64(s, 4, "last_signed_seq"));
  LB_TRY_SET(c.node_id, col_opt_bytes32(s, 9, "node_id"));
  LB_TRY_SET(c.kind, coffer_kind_from_text(s.column_text(10)));
  LB_TRY_SET(c.created_at_ms, col_u64(s, 6, "created_at_ms"));
  if (!s.column_is_null(7)) {
    const std::string letter = col_text(s, 7);
    if (letter.size() != 1 || !is_drive_letter(letter[0])) return corrupt("drive_letter " + letter);
    c.drive_letter = letter[0];
  }
  c.name = col_text(s, 1);
  c.root_path = col_text(s, 2);
  if (auto image = col_opt_text(s, 11)) c.image_path = std::move(*image);
  c.latest_partial = col_bool(s, 8);
  c.sharing_wanted = col_bool(s, 12);
  c.has_own_folder = col_bool(s, 13);
  return c;
}

// Rows come oldest first, and coffers made in the same millisecond are ordered by id, so the order
// is repeatable. One corrupt row fails the whole list, and the rows read before it are dropped.
R<std::vector<OwnedCoffer>> list_owned(Connection& conn, bool removing) {
  const std::string sql = "SELECT " + std::string(owned_coffer_columns) +
                          " FROM owned_coffers WHERE removing = ?1 ORDER BY created_at_ms, coffer_id";
  LB_TRY_SET(Statement s, prepare(conn, sql, removing));
  std::vector<OwnedCoffer> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    LB_TRY_SET(auto c, owned_coffer_from_row(s));
    out.push_back(std::move(c));
  }
  return out;
}

// Opens no transaction of its own: both callers hold one, and a failure midway is undone only by
// that. Tables not named here keep their rows for the id, record_floors and retired_coffers among
// them.
R<void> delete_owned_coffer_rows(Connection& conn, const CofferId& id) {
  for (std::string_view sql : {"DELETE FROM owned_files WHERE coffer_id = ?1",
                               "DELETE FROM linked_entries WHERE coffer_id = ?1",
                               "DELETE FROM space_claims WHERE coffer_id = ?1",
                               "DELETE FROM reader_reports WHERE coffer_id = ?1",
                               "DELETE FROM owned_coffers WHERE coffer_id = ?1"}) {
    LB_TRY(execute(conn, sql, id));
  }
  return {};
}

// One UPDATE of a shown coffer's row: exactly one row changed, else not found.
template <class... A>
R<void> update_shown(Connection& conn, std::string_view sql, const A&... args) {
  // SQLite counts a row the WHERE matches even if the new value equals the old one, so repeating a
  // setter with the same value succeeds. Zero rows means an unknown id or a coffer being removed,
  // which holds only if the statement passed in carries removing = 0.
  LB_TRY_SET(auto changed, execute(conn, sql, args...));
  if (changed != 1) return not_found();
  return {};
}

}  // namespace

StoreResult<void> SqliteStateStore::insert_owned_coffer(const OwnedCoffer& coffer) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto texts, owned_coffer_write_checks(coffer));
  return insert_owned_row(conn_, coffer, texts);
}

StoreResult<std::optional<OwnedCoffer>> SqliteStateStore::get_owned_coffer(const CofferId& id) {
  std::lock_guard lock(mutex_);
  const std::string sql =
      "SELECT " + std::string(owned_coffer_columns) + " FROM owned_coffers WHERE coffer_id = ?1 AND removing = 0";
  LB_TRY_SET(Statement s, prepare(conn_, sql, id));
  LB_TRY_SET(bool row, s.step());
  if (!row) return std::optional<OwnedCoffer>();
  LB_TRY_SET(auto c, owned_coffer_from_row(s));
  return std::optional<OwnedCoffer>(std::move(c));
}

StoreResult<std::vector<OwnedCoffer>> SqliteStateStore::list_owned_coffers() {
  std::lock_guard lock(mutex_);
  return list_owned(conn_, false);
}

StoreResult<std::vector<OwnedCoffer>> SqliteStateStore::list_removing_owned_coffers() {
  std::lock_guard lock(mutex_);
  return list_owned(conn_, true);
}

StoreResult<void> SqliteStateStore::set_root_path(const CofferId& id, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto text, path_text(path));
  return update_shown(conn_, "UPDATE owned_coffers SET root_path = ?1 WHERE coffer_id = ?2 AND removing = 0", text,
                      id);
}

// An empty letter is bound as NULL and so clears the stored one.
StoreResult<void> SqliteStateStore::set_drive_letter(const CofferId& id, std::optional<char> letter) {
  std::lock_guard lock(mutex_);
  if (letter && !is_drive_letter(*letter)) return inconsistent("a drive letter must be A to Z");
  std::optional<std::string> text;
  if (letter) text = std::string(1, *letter);
  return update_shown(conn_, "UPDATE owned_coffers SET drive_letter = ?1 WHERE coffer_id = ?2 AND removing = 0",
                      text, id);
}

// The seq only rises: the comparison with the stored seq is part of the UPDATE's WHERE, so testing
// and writing are one step. With 7 stored, 8 replaces seq, record and partial flag together, while
// 7 or 2 matches no row and changes nothing.
StoreResult<void> SqliteStateStore::save_signed_record(const SignedManifestRecord& record, bool latest_partial) {
  std::lock_guard lock(mutex_);
  LB_TRY(check_seq(record.record.seq));
  const auto bytes = record_to_bytes(record);
  // Parameters go by number, not by place in the text: latest_partial is the fourth value and so
  // ?4, though ?4 stands before ?3 in the SQL.
  LB_TRY_SET(auto changed, execute(conn_,
                                   "UPDATE owned_coffers SET last_signed_seq = ?1, latest_record = ?2, "
                                   "latest_partial = ?4 WHERE coffer_id = ?3 AND last_signed_seq < ?1 "
                                   "AND removing = 0",
                                   record.record.seq, std::span<const std::uint8_t>(bytes), record.record.coffer_id,
                                   latest_partial));
  if (changed == 1) return {};
  // Only chooses which refusal to report.
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT last_signed_seq FROM owned_coffers WHERE coffer_id = ?1 "
                                         "AND removing = 0",
                                  record.record.coffer_id));
  LB_TRY_SET(bool row, s.step());
  if (!row) return not_found();
  LB_TRY_SET(auto stored, col_u64(s, 0, "last_signed_seq"));
  return std::unexpected(StoreError(StoreError::NotNewer{record.record.seq, stored}));
}

// The first of two steps of a removal: from here on the getter and setters for shown coffers miss
// the row, and delete_owned_coffer accepts it. A second call finds no row with removing = 0 and
// returns not found.
StoreResult<void> SqliteStateStore::set_removing(const CofferId& id) {
  std::lock_guard lock(mutex_);
  return update_shown(conn_, "UPDATE owned_coffers SET removing = ?1 WHERE coffer_id = ?2 AND removing = 0", 1, id);
}

StoreResult<void> SqliteStateStore::delete_owned_coffer(const CofferId& id) {
  std::lock_guard lock(mutex_);
  // BEGIN IMMEDIATE takes the write lock up front, so another connection can't change the flag
  // between the read below and the deletes.
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT removing FROM owned_coffers WHERE coffer_id = ?1", id));
  LB_TRY_SET(bool row, s.step());
  if (!row) return not_found();
  if (s.column_int64(0) == 0) return inconsistent("only a coffer marked as being removed is deleted");
  // Finalises the SELECT, which still stands on its row, so that no read is open when the deletes
  // and the commit run.
  s = Statement();
  LB_TRY(delete_owned_coffer_rows(conn_, id));
  LB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteStateStore::rename_owned_coffer(const CofferId& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  return update_shown(conn_, "UPDATE owned_coffers SET name = ?1 WHERE coffer_id = ?2 AND removing = 0", name, id);
}

StoreResult<void> SqliteStateStore::set_sharing_wanted(const CofferId& id, bool wanted) {
  std::lock_guard lock(mutex_);
  return update_shown(conn_, "UPDATE owned_coffers SET sharing_wanted = ?1 WHERE coffer_id = ?2 AND removing = 0",
                      wanted, id);
}

StoreResult<void> SqliteStateStore::set_image_path(const CofferId& id, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto text, path_text(path));
  return update_shown(conn_, "UPDATE owned_coffers SET image_path = ?1 WHERE coffer_id = ?2 AND removing = 0", text,
                      id);
}

// Swaps one coffer for another in a single transaction, so the database holds either the old
// coffer or its replacement, not a mix. The replacement is checked before the transaction opens,
// so a bad one is reported even when old_id is unknown.
StoreResult<void> SqliteStateStore::retire_and_replace_coffer(const CofferId& old_id, const OwnedCoffer& replacement,
                                                              std::uint64_t retired_at_ms) {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto texts, owned_coffer_write_checks(replacement));
  if (replacement.coffer_id == old_id) return inconsistent("a new link is a new coffer id");
  LB_TRY_SET(auto tx, Transaction::begin_immediate(conn_));
  LB_TRY_SET(bool present,
             exists(conn_, "SELECT 1 FROM owned_coffers WHERE coffer_id = ?1 AND removing = 0", old_id));
  if (!present) return not_found();
  LB_TRY(insert_owned_row(conn_, replacement, texts));
  // Has to come before the deletes, which would remove the linked entries still under old_id.
  // Owned files are not moved and go with the old coffer.
  LB_TRY(execute(conn_, "UPDATE linked_entries SET coffer_id = ?1 WHERE coffer_id = ?2", replacement.coffer_id,
                 old_id));
  LB_TRY(delete_owned_coffer_rows(conn_, old_id));
  // A time too large is found only here, after rows have changed; returning without the commit
  // undoes the insert, the move and the deletes.
  LB_TRY(check_time(retired_at_ms));
  LB_TRY(execute(conn_, "INSERT INTO retired_coffers (coffer_id, replaced_by, retired_at_ms) VALUES (?1, ?2, ?3)",
                 old_id, replacement.coffer_id, retired_at_ms));
  LB_TRY(tx.commit());
  return {};
}

StoreResult<std::vector<RetiredCoffer>> SqliteStateStore::list_retired_coffers() {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s,
             prepare(conn_, "SELECT coffer_id, replaced_by FROM retired_coffers ORDER BY retired_at_ms, coffer_id"));
  std::vector<RetiredCoffer> out;
  for (;;) {
    LB_TRY_SET(bool row, s.step());
    if (!row) break;
    RetiredCoffer r;
    LB_TRY_SET(r.coffer_id, col_key(s, 0, "coffer_id", "a retired id is not a key"));
    LB_TRY_SET(r.replaced_by, col_key(s, 1, "replaced_by", "a retired id is not a key"));
    out.push_back(r);
  }
  return out;
}

StoreResult<void> SqliteStateStore::delete_retired_coffer(const CofferId& id) {
  std::lock_guard lock(mutex_);
  // The count of deleted rows is not looked at, so deleting an id that has no row succeeds.
  LB_TRY(execute(conn_, "DELETE FROM retired_coffers WHERE coffer_id = ?1", id));
  return {};
}

}  // namespace lumbrel_core::store::sqlite

/*
 * Moves a SQLite database forward one script per transaction until its user_version equals the
 * number of scripts in the list. Each pass takes the write lock, reads the version, then either
 * ends or runs one script, stores the new version and commits. An early return on an error drops
 * the transaction, which undoes the unfinished step but keeps the steps committed before it.
 */
#include "lumbrel-core/store/sqlite/migrations.hpp"

#include <string>

#include "lumbrel-core/store/sqlite/log_targets.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::store::sqlite {

using errors::StoreError;
using platform::sqlite::Connection;
using platform::sqlite::SqliteError;
using platform::sqlite::Transaction;

namespace {

std::unexpected<StoreError> fail(SqliteError e) { return std::unexpected(StoreError(StoreError::Sqlite{std::move(e)})); }

std::expected<std::int64_t, SqliteError> read_user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

}  // namespace

std::expected<void, StoreError> migrate_state_database(Connection& conn, std::span<const std::string_view> scripts) {
  const auto supported = static_cast<std::int64_t>(scripts.size());
  if (auto r = conn.set_busy_timeout(std::chrono::milliseconds(5000)); !r) return fail(std::move(r.error()));
  // Only honoured outside a transaction.
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = 1"); !r) return fail(std::move(r.error()));
  for (;;) {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto version = read_user_version(conn);
    if (!version) return fail(std::move(version.error()));
    const std::int64_t v = *version;
    if (v == supported) return {};  // the empty transaction rolls back
    if (v > supported) return std::unexpected(StoreError(StoreError::NewerDatabase{v, supported}));
    if (v < 0) {
      // Never written by this program: refuse rather than guess what it holds.
      return std::unexpected(StoreError(StoreError::Corrupt{"negative user_version " + std::to_string(v)}));
    }
    // The checks above leave 0 <= v < supported, so the index is in range: at v = 12 this runs
    // scripts[12] and the next statement stores 13. Script and number share the transaction, so
    // neither lands without the other.
    if (auto r = conn.execute_batch(scripts[static_cast<std::size_t>(v)]); !r) return fail(std::move(r.error()));
    // The number comes from the loop, never from outside input.
    if (auto r = conn.execute_batch("PRAGMA user_version = " + std::to_string(v + 1)); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
    // Logged after the commit, so a line stands for a finished step.
    LOG_INFO(target_migrations, "database migrated", {{"version", v + 1}});
  }
}

}  // namespace lumbrel_core::store::sqlite

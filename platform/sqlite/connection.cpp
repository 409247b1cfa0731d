/*
 * Wraps the SQLite C API so that failures come back as SqliteError values and handles are released
 * by destructors. Connection::open makes the handle, and prepare turns SQL into a Statement that
 * is bound, stepped and read by column. prepare_cached lends a statement out of a list the
 * connection holds, and dropping the CachedStatement hands it back through give_back. Statements
 * and their cached wrappers keep a plain pointer to the Connection, so it must outlive them and
 * stay in place. Transaction sends BEGIN, COMMIT and ROLLBACK through execute_batch.
 */
#include "platform/sqlite/connection.hpp"

#include <sqlite3.h>

#include <cassert>
#include <climits>

#include "platform/unicode/utf8.hpp"

namespace platform::sqlite {

namespace {

SqliteError error_from(sqlite3* db, int rc) {
  // An open that could not allocate a handle leaves nothing to ask. The low byte of an extended
  // code is its primary code: 1555 (SQLITE_CONSTRAINT_PRIMARYKEY) & 0xff is 19, SQLITE_CONSTRAINT.
  if (db == nullptr) return SqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
  const int ext = sqlite3_extended_errcode(db);
  // The connection's message belongs to its last failing call; when `rc`
  // came from elsewhere (a finished statement), use the code's own words.
  if ((ext & 0xff) == (rc & 0xff)) return SqliteError(ext & 0xff, ext, sqlite3_errmsg(db));
  return SqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return platform::unicode::is_valid_utf8(s); }

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    // Leaves `other` null, so its destructor does not finalize the same statement again.
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_from(conn_->raw(), rc));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not outlive it.
  // The explicit length keeps embedded NULs.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t empty = 0;
  // An empty span may have a null pointer, which SQLite would bind as NULL; a real address with
  // length 0 binds an empty blob.
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is copied before the reset, which may touch the connection's error state. After the
  // reset the statement can be bound and run again.
  SqliteError err = error_from(conn_->raw(), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// Success leaves the statement stepped but not reset: call reset() before binding new values, or
// SQLite answers SQLITE_MISUSE.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ValueType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Float;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  // The text call comes first because it may convert the value to UTF-8, and the byte count must
  // be that of the converted text. NULL gives an empty view, as empty text does; column_is_null
  // tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob too, so both that and NULL end as an
  // empty span.
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(n)};
}

// ---------------------------------------------------------- CachedStatement

CachedStatement::~CachedStatement() {
  // A moved-from object has a null `conn_`, so the statement is given back once, by its last
  // holder.
  if (conn_ != nullptr && stmt_) conn_->give_back(std::move(sql_), std::move(stmt_));
}

// --------------------------------------------------------------- Connection

struct Connection::Impl {
  // A failed open can still leave a handle here; the destructor closes that one too.
  sqlite3* db = nullptr;
  std::size_t cache_capacity = 16;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> cache;

  ~Impl() {
    cache.clear();  // statements before the connection
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return std::unexpected(SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                                       "cannot make the database path absolute: " + ec.message()));
  }
  const std::string text = absolute.string();
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "the database path is not valid UTF-8"));
  }
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "the database path holds a NUL"));
  }
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite takes the create flag only together with read-write, so read_only wins over create.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;

  auto impl = std::make_unique<Impl>();
  impl->cache_capacity = options.statement_cache_capacity;
  const int rc = sqlite3_open_v2(text.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied out while the handle is still open; `impl` closes it on return.
    SqliteError err = error_from(impl->db, rc);
    return std::unexpected(std::move(err));
  }
  // From here on calls return extended codes, which is why primary codes are masked out with 0xff.
  sqlite3_extended_result_codes(impl->db, 1);
  Connection conn(std::move(impl));
  if (auto r = conn.set_busy_timeout(options.busy_timeout); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

sqlite3* Connection::raw() const { return impl_ ? impl_->db : nullptr; }

SqliteError Connection::error(int rc) const { return error_from(raw(), rc); }

// Stops at the first failing statement. Those before it keep their effect unless the script or the
// caller has a transaction open.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  const int ext = sqlite3_extended_errcode(impl_->db);
  // Copied before the buffer is freed; sqlite3_free accepts null.
  std::string words = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return std::unexpected(SqliteError(rc & 0xff, (ext & 0xff) == (rc & 0xff) ? ext : rc, std::move(words)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqliteError(SQLITE_TOOBIG, SQLITE_TOOBIG, "statement text too long"));
  }
  const int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from(impl_->db, rc));
  // Wrapped at once, so that the early returns below finalize it.
  Statement out(this, stmt);
  // Blank or comment-only text compiles successfully to no statement at all.
  if (stmt == nullptr) {
    return std::unexpected(SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"));
  }
  // `tail` points just past the first statement. "SELECT 1;\n" leaves only white space and passes,
  // while "SELECT 1; SELECT 2" meets the second S and is refused. A trailing comment is refused as
  // well.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return std::unexpected(SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "more than one statement"));
    }
  }
  return out;
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = impl_->cache.begin(); it != impl_->cache.end(); ++it) {
    if (it->first == sql) {
      // A hit leaves the list while it is lent, so two holders never share one statement. Asking
      // for the same text again meanwhile prepares a second one, and both may later sit in the
      // cache.
      CachedStatement out(this, std::move(it->first), std::move(it->second));
      impl_->cache.erase(it);
      return out;
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return CachedStatement(this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  // With no cache, `stmt` is finalized as this returns.
  if (impl_->cache_capacity == 0) return;
  // Resetting now, not at the next use, keeps an idle statement from holding a read lock; clearing
  // keeps old values from the next borrower.
  stmt.reset();
  stmt.clear_bindings();
  impl_->cache.emplace_front(std::move(sql), std::move(stmt));
  while (impl_->cache.size() > impl_->cache_capacity) impl_->cache.pop_back();
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Longer waits are cut to INT_MAX milliseconds instead of wrapping in the cast. Zero or less
  // turns waiting off.
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int rc = sqlite3_busy_timeout(impl_->db, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_from(impl_->db, rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

std::size_t Connection::cached_statements() const { return impl_->cache.size(); }

// -------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Result<void> Transaction::commit() {
  assert(conn_ != nullptr);
  auto r = conn_->execute_batch("COMMIT");
  // Cleared only on success. After a failure such as SQLITE_BUSY the transaction may still be
  // open, so the caller can retry, or let the destructor roll back.
  if (r) conn_ = nullptr;
  return r;
}

Transaction::~Transaction() {
  // SQLite rolls back by itself on some errors, and a ROLLBACK would then fail for want of a
  // transaction.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

}  // namespace platform::sqlite

// A thin RAII layer over the SQLite C API: one connection, its prepared
// statements, a small cache of statements kept between calls, and immediate
// transactions that roll back when dropped uncommitted.
//
// Values reach SQL only as positional parameters (?1, ?2, ...); nothing here
// splices a value into SQL text.
//
// Threading: a Connection is opened without SQLite's own mutex (multi-thread
// mode), so it and every Statement made from it are thread-compatible only:
// the owner serialises all use (the state store holds it behind one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sqlite/sqlite_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

template <class T>
using Result = std::expected<T, SqliteError>;

// SQLite's primary result codes that callers test for.
inline constexpr int code_busy = 5;
inline constexpr int code_constraint = 19;
inline constexpr int code_cantopen = 14;
inline constexpr int code_misuse = 21;

// The storage class of a column value in the current row.
enum class ValueType { Integer, Float, Text, Blob, Null };

class Connection;

// A prepared statement. Parameters are 1-based, columns 0-based.
// Move-only; finalized when dropped.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  Result<void> bind_null(int index);
  Result<void> bind_bool(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
  }

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Result<void> run();
  // Rewinds the statement for another run; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  int column_count() const;
  ValueType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == ValueType::Null; }
  std::int64_t column_int64(int col) const;
  // Valid until the next step, reset or column call on the same column.
  std::string_view column_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  friend class CachedStatement;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Result<void> check_bind(int rc) const;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by the connection's statement cache; it goes back into the
// cache (reset, bindings cleared) when dropped. Must not outlive its connection.
class CachedStatement {
 public:
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(Connection* conn, std::string sql, Statement stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  Connection* conn_;
  std::string sql_;
  Statement stmt_;
};

struct OpenOptions {
  // Create the file when it is missing.
  bool create = true;
  bool read_only = false;
  // Retried this long while another connection holds a lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Prepared statements kept by prepare_cached.
  std::size_t statement_cache_capacity = 16;
};

// One SQLite connection. Move-only; closed when dropped (statements made from
// it must be dropped first).
class Connection {
 public:
  // Opens the database file at `path`. The path is made absolute first and
  // URI file names are never enabled, so no path is read as a URI. A path that
  // is not valid UTF-8 is refused.
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a script of zero or more statements (no parameters).
  Result<void> execute_batch(std::string_view sql);
  // Prepares one statement; text after it is an error.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use and kept
  // (up to the cache's capacity, least recently used dropped first).
  Result<CachedStatement> prepare_cached(std::string_view sql);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // Statements now held in the cache (for tests).
  std::size_t cached_statements() const;

  // The connection's current error as a SqliteError, for result code `rc`.
  SqliteError error(int rc) const;
  sqlite3* raw() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  friend class CachedStatement;
  void give_back(std::string sql, Statement stmt);

  std::unique_ptr<Impl> impl_;
};

// An explicit transaction opened with "BEGIN IMMEDIATE" (the write lock is
// taken at once). Dropped without commit, it rolls back when the connection is
// still inside a transaction; a failing rollback is ignored.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure the transaction rolls back when dropped.
  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace platform::sqlite

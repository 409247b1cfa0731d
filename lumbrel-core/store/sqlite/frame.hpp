// What every state-store operation shares: turning failures into StoreError,
// binding values as positional parameters, the range checks made before any
// statement, and reading stored values back with their Corrupt texts.
// Private to the module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumbrel-core/store/state_store.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_core::store::sqlite::detail {

using errors::StoreError;
using platform::sqlite::Connection;
using platform::sqlite::SqliteError;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
template <class T>
using R = StoreResult<T>;

// The two overloads let LB_TRY and LB_TRY_SET take either error type: a StoreError passes through
// unchanged, so it is not wrapped again on its way up, while a SqliteError becomes
// StoreError::Sqlite.
inline StoreError to_store(StoreError e) { return e; }
inline StoreError to_store(SqliteError e) { return StoreError(StoreError::Sqlite{std::move(e)}); }

#define LB_CONCAT_(a, b) a##b
#define LB_CONCAT(a, b) LB_CONCAT_(a, b)
// Returns the error of `expr` (an expected) from the enclosing function.
#define LB_TRY(expr)                                                                               \
  do {                                                                                             \
    if (auto lb_r_ = (expr); !lb_r_)                                                               \
      return std::unexpected(::lumbrel_core::store::sqlite::detail::to_store(std::move(lb_r_.error()))); \
  } while (0)
// `lhs = *expr`, or returns the error of `expr`.
#define LB_TRY_SET(lhs, expr)                                                                        \
  auto LB_CONCAT(lb_t_, __LINE__) = (expr);                                                          \
  if (!LB_CONCAT(lb_t_, __LINE__))                                                                   \
    return std::unexpected(                                                                          \
        ::lumbrel_core::store::sqlite::detail::to_store(std::move(LB_CONCAT(lb_t_, __LINE__).error()))); \
  lhs = std::move(*LB_CONCAT(lb_t_, __LINE__))

// For stored data that cannot be read as a value. The std::unexpected converts to an R<T> of
// whatever T the caller returns.
inline std::unexpected<StoreError> corrupt(std::string what) {
  return std::unexpected(StoreError(StoreError::Corrupt{std::move(what)}));
}
// For a request that breaks a rule of the store, as opposed to bad data already in it.
inline std::unexpected<StoreError> inconsistent(std::string rule) {
  return std::unexpected(StoreError(StoreError::Inconsistent{std::move(rule)}));
}
inline std::unexpected<StoreError> not_found() { return std::unexpected(StoreError(StoreError::CofferNotFound{})); }

// Tells that a constraint refused the statement, not which one. The inserts use it to answer
// "already exists" errors.
inline bool is_constraint(const SqliteError& e) { return e.code() == platform::sqlite::code_constraint; }

// ---- checks made before any statement

inline constexpr std::uint64_t max_stored = StoreError::max_storable;

// SQLite integers are signed 64-bit, so a value above the limit is refused before it is bound. The
// limit itself passes.
inline R<void> check_seq(std::uint64_t v) {
  if (v > max_stored) return std::unexpected(StoreError(StoreError::SeqOutOfRange{v}));
  return {};
}
inline R<void> check_time(std::uint64_t v) {
  if (v > max_stored) return std::unexpected(StoreError(StoreError::TimeOutOfRange{v}));
  return {};
}
// For numbers that are neither a sequence nor a time; the name tells the caller which one was
// refused.
inline R<void> check_value(std::string_view name, std::uint64_t v) {
  if (v > max_stored) return std::unexpected(StoreError(StoreError::ValueOutOfRange{std::string(name), v}));
  return {};
}
// A path on this device as stored text; refuses one that is not UTF-8.
inline R<std::string> path_text(const std::filesystem::path& p) {
  // Binding a std::string reference here relies on native() being a narrow string, as it is on
  // POSIX.
  const std::string& s = p.native();
  // The error carries the path itself, since its bytes have no valid text form.
  if (!platform::sqlite::is_valid_utf8(s)) return std::unexpected(StoreError(StoreError::NonUtf8Path{p}));
  return s;
}

// ---- binding

inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::int64_t v) { return s.bind_int64(i, v); }
// Without this overload a plain int, such as the literal 1, would be ambiguous between the 64-bit
// and bool overloads.
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, int v) { return s.bind_int64(i, v); }
// Callers check the range first; the cast cannot change a checked value.
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::uint64_t v) {
  return s.bind_int64(i, static_cast<std::int64_t>(v));
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, bool v) { return s.bind_bool(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const std::string& v) { return s.bind_text(i, v); }
// Without this overload a C string would bind as a bool, because the built-in pointer to bool
// conversion beats the one to string_view.
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const char* v) { return s.bind_text(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::span<const std::uint8_t> v) {
  return s.bind_blob(i, v);
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const Bytes32& v) { return s.bind_blob(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const CofferId& v) {
  return s.bind_blob(i, v.bytes());
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::nullopt_t) { return s.bind_null(i); }
template <class T>
platform::sqlite::Result<void> bind_one(Statement& s, int i, const std::optional<T>& v) {
  // An empty optional is stored as NULL; a set one goes to the overload for its own type.
  if (!v) return s.bind_null(i);
  return bind_one(s, i, *v);
}

// Binds from left to right, raising i before each bind, so the first argument becomes ?1. After
// the first failure the rest are skipped and that error is the answer.
template <class... A>
platform::sqlite::Result<void> bind_all(Statement& s, const A&... args) {
  int i = 0;
  // Starts as success, which is also the result when there are no arguments.
  platform::sqlite::Result<void> r;
  ((r ? (r = bind_one(s, ++i, args), 0) : 0), ...);
  return r;
}

// Prepares `sql` and binds `args` as ?1, ?2, ...
template <class... A>
R<Statement> prepare(Connection& c, std::string_view sql, const A&... args) {
  // A failure here or in binding comes out as StoreError::Sqlite, which the insert methods look
  // into for constraint errors.
  LB_TRY_SET(Statement s, c.prepare(sql));
  LB_TRY(bind_all(s, args...));
  return s;
}

// Runs one change and answers the rows it changed.
template <class... A>
R<std::int64_t> execute(Connection& c, std::string_view sql, const A&... args) {
  LB_TRY_SET(Statement s, prepare(c, sql, args...));
  LB_TRY(s.run());
  // SQLite keeps this count per connection, so it must be read before another change runs. An
  // UPDATE counts each row its WHERE matched, even if the values stay the same, so callers can
  // compare it with 1 to learn whether the row was there.
  return c.changes();
}

// Whether the query answers at least one row.
template <class... A>
R<bool> exists(Connection& c, std::string_view sql, const A&... args) {
  LB_TRY_SET(Statement s, prepare(c, sql, args...));
  LB_TRY_SET(bool row, s.step());
  return row;
}

// ---- reading stored values

inline R<std::uint64_t> col_u64(const Statement& s, int col, std::string_view name) {
  // A stored -1 would become 18446744073709551615 in the cast, so negative values are refused as
  // corrupt first.
  const std::int64_t v = s.column_int64(col);
  if (v < 0) return corrupt("negative " + std::string(name));
  return static_cast<std::uint64_t>(v);
}

inline R<Bytes32> col_bytes32(const Statement& s, int col, std::string_view name) {
  const auto b = s.column_blob(col);
  // The length is checked before the copy because out holds exactly 32 bytes and a longer blob
  // would run past its end.
  if (b.size() != 32) return corrupt(std::string(name) + " is not 32 bytes");
  Bytes32 out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

inline R<std::optional<Bytes32>> col_opt_bytes32(const Statement& s, int col, std::string_view name) {
  // NULL means absent and is no error here; a value that is present must still pass the length
  // check.
  if (s.column_is_null(col)) return std::optional<Bytes32>();
  LB_TRY_SET(Bytes32 b, col_bytes32(s, col, name));
  return std::optional<Bytes32>(b);
}

// A coffer id that must also be an Ed25519 public key; `not_key` is the text
// of that refusal.
inline R<CofferId> col_key(const Statement& s, int col, std::string_view name, std::string_view not_key) {
  LB_TRY_SET(Bytes32 b, col_bytes32(s, col, name));
  // A wrong length has already been refused with the column's name; 32 bytes that are no valid key
  // get the caller's text instead.
  if (!is_ed25519_point(b)) return corrupt(std::string(not_key));
  return CofferId(b);
}

// Makes a copy, because SQLite's column text does not outlive the next step of the statement.
inline std::string col_text(const Statement& s, int col) { return std::string(s.column_text(col)); }
inline std::optional<std::string> col_opt_text(const Statement& s, int col) {
  if (s.column_is_null(col)) return std::nullopt;
  return col_text(s, col);
}
// Just 1 reads as true; 0, 2 or -1 all read as false and none is reported as corrupt.
inline bool col_bool(const Statement& s, int col) { return s.column_int64(col) == 1; }

// Matching is exact and case-sensitive; a stored "App" is refused as corrupt with the text "kind
// App".
inline R<CofferKind> coffer_kind_from_text(std::string_view t) {
  if (t == "app") return CofferKind::App;
  if (t == "cli") return CofferKind::Cli;
  return corrupt("kind " + std::string(t));
}

}  // namespace lumbrel_core::store::sqlite::detail

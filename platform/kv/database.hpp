// The key-value store: one transactional file of named, typed tables.
//
// A `Database` is one LMDB environment kept in a single file (no folder of its
// own; LMDB adds "<file>-lock" beside it). Any number of read transactions see
// consistent snapshots; one write transaction at a time commits atomically and
// durably (the commit flushes to disk before it returns).
//
// Rules the caller keeps, and what is checked:
//   - One open per file and process: a second `open` of the same file (by any
//     name that reaches it) while the first is alive fails with a Database
//     error, since two environments on one file break LMDB's locks.
//   - One write transaction at a time: `begin_write` while another is open
//     fails with a Transaction error instead of blocking. A write transaction
//     is begun, committed and dropped on one thread (LMDB's writer lock is a
//     thread-owned mutex); doing otherwise is a program fault that aborts.
//   - Read transactions (snapshots) may be handed to another thread; one thread
//     at a time uses each.
//   - Values are returned as copies, never as views into the file, so nothing
//     a caller holds dangles when the map is remapped.
//
// Map growth: the file's map starts at `initial_map_size` and doubles, up to
// `max_map_size`, whenever a write runs out of room. The writer then aborts
// its transaction, remaps (waiting for reads under way on other threads to
// finish their current step), begins again and replays what the transaction
// had written, so the caller never sees the growth.
//
// Closing: `close()` (or dropping the handle) lets the file go once every
// transaction made from it has ended; until then the file counts as open,
// and an open of it in this process waits (up to 10 s) for it to go.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kv/codec.hpp"
#include "platform/kv/kv_error.hpp"

namespace platform::kv {

namespace detail {
class Env;
class TxnCore;
}  // namespace detail

struct DatabaseOptions {
  // Named tables the file may hold.
  unsigned max_tables = 16;
  std::uint64_t initial_map_size = std::uint64_t{64} << 20;
  std::uint64_t max_map_size = std::uint64_t{1} << 40;
};

// LMDB's limit on the length of a key.
inline constexpr std::size_t max_key_size = 511;

class ReadTxn;
class WriteTxn;

class Database {
 public:
  // Opens the file, creating it when missing.
  static std::expected<Database, KvError> open(const std::filesystem::path& file, DatabaseOptions options = {});

  Database(Database&&) noexcept = default;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  bool is_open() const { return env_ != nullptr; }
  std::expected<ReadTxn, KvError> begin_read() const;
  std::expected<WriteTxn, KvError> begin_write() const;
  // The current size of the map in bytes.
  std::uint64_t map_size() const;
  // Drops this handle; see the header comment.
  void close();

 private:
  explicit Database(std::shared_ptr<detail::Env> env) : env_(std::move(env)) {}
  std::shared_ptr<detail::Env> env_;
};

// One row as read from a table, before decoding.
struct RawRow {
  Buffer key;
  Buffer value;
};

// A walk over the keys in [lower, upper) of one table (an absent bound is
// open). Each step re-seeks from the last key, so the walk survives a remap
// and writes made between its steps in the same write transaction.
class RawRange {
 public:
  // The next row, none at the end.
  std::expected<std::optional<RawRow>, KvError> next();

 private:
  friend class RawTable;
  RawRange(detail::TxnCore* txn, std::size_t slot, std::optional<Buffer> lower, std::optional<Buffer> upper)
      : txn_(txn), slot_(slot), lower_(std::move(lower)), upper_(std::move(upper)) {}
  detail::TxnCore* txn_;
  std::size_t slot_;
  std::optional<Buffer> lower_;
  std::optional<Buffer> upper_;
  std::optional<Buffer> last_;
  bool done_ = false;
};

// An opened table of a transaction, untyped. Valid while its transaction lives.
class RawTable {
 public:
  std::expected<std::optional<Buffer>, KvError> get(ByteView key) const;
  RawRange range(std::optional<Buffer> lower, std::optional<Buffer> upper) const;
  // Writes; a table opened in a read transaction refuses them (Storage error).
  std::expected<void, KvError> put(ByteView key, ByteView value) const;
  // The removed value, or none when the key had no row.
  std::expected<std::optional<Buffer>, KvError> remove(ByteView key) const;
  const RawDefinition& definition() const;

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  RawTable(detail::TxnCore* txn, std::size_t slot) : txn_(txn), slot_(slot) {}
  detail::TxnCore* txn_;
  std::size_t slot_;
};

// A snapshot: sees the database as committed when it began.
class ReadTxn {
 public:
  ReadTxn(ReadTxn&&) noexcept;
  ReadTxn& operator=(ReadTxn&&) noexcept;
  ~ReadTxn();

  // Opens a table that must exist with exactly this definition.
  std::expected<RawTable, KvError> open_table(const RawDefinition& definition) const;

 private:
  friend class Database;
  explicit ReadTxn(std::unique_ptr<detail::TxnCore> core);
  std::unique_ptr<detail::TxnCore> core_;
};

// The one write transaction. Dropped without `commit`, it is rolled back.
class WriteTxn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) noexcept;
  ~WriteTxn();

  // Opens a table, creating it with this definition when it does not exist.
  std::expected<RawTable, KvError> open_table(const RawDefinition& definition) const;
  // Makes every write durable; consumes the transaction whatever the outcome.
  std::expected<void, KvError> commit() &&;
  void abort() &&;

 private:
  friend class Database;
  explicit WriteTxn(std::unique_ptr<detail::TxnCore> core);
  std::unique_ptr<detail::TxnCore> core_;
};

}  // namespace platform::kv

/*
 * Stores typed tables in an LMDB file. Database::open registers the file by device and inode,
 * opens the handles of its tables and shares one Env with the transactions begun on it. A TxnCore
 * holds a transaction's state and gives each open table a slot number, with which RawTable and
 * RawRange call back into it. Successful writes are logged, so when the map is full the
 * transaction can be aborted, the map enlarged and the log replayed. Handles of new tables enter
 * the shared cache only after their transaction commits.
 */
#include "platform/kv/database.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/error/io_error.hpp"

namespace platform::kv {

namespace {

// The table that records every other table's definition.
constexpr const char* definitions_name = "platform-kv-definitions";

std::string describe_width(const std::optional<std::size_t>& w) {
  return w ? std::to_string(*w) + " bytes" : std::string("variable");
}

// Low byte first: 300 becomes 0x2c 0x01, which decode_definition reads back as 0x2c | 0x01 << 8.
void put_u16(Buffer& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
// Takes five bytes in either case, a flag and four bytes of width, low byte first. The flag is
// what tells a variable width from a fixed width of 0.
void put_width(Buffer& out, const std::optional<std::size_t>& w) {
  out.push_back(w ? 1 : 0);
  const std::uint32_t v = w ? static_cast<std::uint32_t>(*w) : 0;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// The table's name is not in the record, because it is the key the record is stored under.
Buffer encode_definition(const RawDefinition& d) {
  Buffer out;
  // The fixed parts take 15 bytes (1 + 2 + 5 + 2 + 5), so this holds the whole record without
  // growing.
  out.reserve(16 + d.key_type.size() + d.value_type.size());
  out.push_back(1);  // record version
  put_u16(out, d.key_type.size());
  out.insert(out.end(), d.key_type.begin(), d.key_type.end());
  put_width(out, d.key_width);
  put_u16(out, d.value_type.size());
  out.insert(out.end(), d.value_type.begin(), d.value_type.end());
  put_width(out, d.value_width);
  return out;
}

// Reads the fields in the order encode_definition writes them. Each step checks the remaining
// length first, so a truncated record gives nothing instead of a read past its end.
std::optional<RawDefinition> decode_definition(std::string name, ByteView b) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return pos + n <= b.size(); };
  auto u16 = [&]() -> std::optional<std::size_t> {
    if (!need(2)) return std::nullopt;
    const std::size_t v = b[pos] | (std::size_t{b[pos + 1]} << 8);
    pos += 2;
    return v;
  };
  auto text = [&]() -> std::optional<std::string> {
    auto n = u16();
    if (!n || !need(*n)) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b.data() + pos), *n);
    pos += *n;
    return s;
  };
  // The outer optional is empty when the record is too short; the inner one is the width, empty
  // when it is variable.
  auto width = [&]() -> std::optional<std::optional<std::size_t>> {
    if (!need(5)) return std::nullopt;
    const bool fixed = b[pos] != 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[pos + 1 + i]} << (8 * i);
    pos += 5;
    return fixed ? std::optional<std::size_t>(v) : std::optional<std::size_t>();
  };
  if (!need(1) || b[0] != 1) return std::nullopt;
  pos = 1;
  RawDefinition d;
  d.name = std::move(name);
  auto kt = text();
  if (!kt) return std::nullopt;
  auto kw = width();
  if (!kw) return std::nullopt;
  auto vt = text();
  if (!vt) return std::nullopt;
  auto vw = width();
  if (!vw) return std::nullopt;
  d.key_type = std::move(*kt);
  d.key_width = *kw;
  d.value_type = std::move(*vt);
  d.value_width = *vw;
  return d;
}

// Borrows the bytes, which must outlive the LMDB call. The cast is there because MDB_val has no
// const pointer.
MDB_val val_of(ByteView b) {
  return MDB_val{b.size(), const_cast<std::uint8_t*>(b.data())};
}
// LMDB hands out pointers into its own pages, good only until the next write or the end of the
// transaction, so rows leave this code as copies.
Buffer copy_of(const MDB_val& v) {
  const auto* p = static_cast<const std::uint8_t*>(v.mv_data);
  return Buffer(p, p + v.mv_size);
}
// Agrees with LMDB's default key order, so {1} < {1, 0} < {2}. Walks depend on that: a different
// order here would end a range early or skip rows.
bool key_less(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}
// LMDB takes no empty key. A lookup treats a key that does not fit as absent, while a put reports
// it as an error.
bool key_fits(ByteView key) { return !key.empty() && key.size() <= max_key_size; }

// Files open in this process, by device and inode, each with whether its
// handle has been closed (only transactions still hold it then).
// Recursive: a failed open drops its environment while holding it.
std::recursive_mutex registry_mutex;
// The plain condition variable works only with std::mutex, not with a recursive one.
std::condition_variable_any registry_changed;
std::map<std::pair<dev_t, ino_t>, bool>& registry() {
  static std::map<std::pair<dev_t, ino_t>, bool> open_files;
  return open_files;
}
// How long an open waits for a file whose handle was just closed to be let
// go by its last transactions (a store shut down and opened again at once).
constexpr std::chrono::seconds closing_wait{10};

// The on-disk format version in the header of an LMDB file (after the page
// header and the magic), for the message about an old format.
std::optional<std::uint32_t> read_format_version(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The version is the four bytes from offset 20, so 24 bytes are enough; a shorter file has no
  // version to report.
  std::uint8_t head[24];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, head + 20, 4);
  return v;
}

}  // namespace

std::string RawDefinition::describe() const {
  return "key " + key_type + " (" + describe_width(key_width) + "), value " + value_type + " (" +
         describe_width(value_width) + ")";
}

namespace detail {

// Owns the LMDB environment. The Database and its transactions share it, so after the Database
// closes, the file stays open until the last transaction lets go.
class Env {
 public:
  MDB_env* env = nullptr;
  std::filesystem::path path;
  std::pair<dev_t, ino_t> id{};
  // Stays false when an open fails before its registry entry is made, so the destructor does not
  // erase another handle's entry.
  bool registered = false;
  DatabaseOptions options;
  // Held shared by every read step of a snapshot, exclusively by a remap.
  std::shared_mutex map_lock;
  std::atomic<std::uint64_t> map_size{0};
  std::mutex dbi_mutex;
  std::map<std::string, MDB_dbi> dbis;  // committed table handles
  MDB_dbi definitions = 0;
  std::atomic<bool> writer_active{false};

  ~Env() {
    // Closed before the entry is erased: a waiting Database::open goes on once the entry is gone,
    // and LMDB must not have one file open twice in a process.
    if (env != nullptr) mdb_env_close(env);
    if (registered) {
      std::lock_guard lock(registry_mutex);
      registry().erase(id);
      registry_changed.notify_all();
    }
  }

  std::optional<MDB_dbi> cached_dbi(const std::string& name) {
    std::lock_guard lock(dbi_mutex);
    auto it = dbis.find(name);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }
};

// RawTable and RawRange point straight at this object. It lives on the heap, so they survive a
// move of their ReadTxn or WriteTxn but not its end.
class TxnCore {
 public:
  struct Slot {
    RawDefinition def;
    MDB_dbi dbi;
    // Marks a table whose handle is not committed yet: a replay has to create it again, and commit
    // adds it to Env::dbis.
    bool created_here;
  };
  struct Op {
    std::size_t slot;  // npos: the definitions table
    bool put;
    Buffer key;
    Buffer value;
  };
  static constexpr std::size_t defs_slot = static_cast<std::size_t>(-1);

  TxnCore(std::shared_ptr<Env> e, MDB_txn* t, bool w)
      : env(std::move(e)), txn(t), write(w), thread(std::this_thread::get_id()) {}

  ~TxnCore() { end(); }

  // A second call does nothing. The writer flag is released after the abort, so the next
  // begin_write does not find LMDB's own writer lock still taken by this transaction.
  void end() {
    if (txn != nullptr) {
      if (write) assert(thread == std::this_thread::get_id() && "write transaction ended on another thread");
      mdb_txn_abort(txn);
      txn = nullptr;
    }
    if (write && holds_writer) {
      holds_writer = false;
      env->writer_active = false;
    }
  }

  // Looked up anew for each LMDB call, since grow_and_replay can give a slot a different handle.
  MDB_dbi dbi_of(std::size_t slot) const { return slot == defs_slot ? env->definitions : slots[slot].dbi; }

  std::expected<void, KvError> usable() const {
    if (txn == nullptr) return std::unexpected(KvError(KvErrorKind::Storage, "the transaction has ended"));
    return {};
  }

  std::expected<std::optional<Buffer>, KvError> get(std::size_t slot, ByteView key) {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    if (!key_fits(key)) return std::optional<Buffer>();
    std::shared_lock lock(env->map_lock, std::defer_lock);
    // A reader keeps the map in place until the value is copied out. A write transaction needs no
    // lock, because the remap happens on its own thread, between its steps.
    if (!write) lock.lock();
    MDB_val k = val_of(key), v{};
    const int rc = mdb_get(txn, dbi_of(slot), &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<Buffer>();
    if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "reading a row"));
    return std::optional<Buffer>(copy_of(v));
  }

  std::expected<void, KvError> put(std::size_t slot, ByteView key, ByteView value, bool log = true) {
    if (auto u = usable(); !u) return u;
    if (!write) return std::unexpected(KvError(KvErrorKind::Storage, "a read transaction cannot write"));
    if (!key_fits(key)) {
      return std::unexpected(KvError(KvErrorKind::Storage, "a key of " + std::to_string(key.size()) +
                                                               " bytes is outside the store's limit of 1 to " +
                                                               std::to_string(max_key_size) + " bytes"));
    }
    // After growing, the earlier writes are back but this one is not, as it is logged only once it
    // has succeeded; so it is tried again.
    for (;;) {
      MDB_val k = val_of(key), v = val_of(value);
      const int rc = mdb_put(txn, dbi_of(slot), &k, &v, 0);
      if (rc == MDB_MAP_FULL) {
        if (auto g = grow_and_replay(); !g) return g;
        continue;
      }
      if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "writing a row"));
      if (log) ops.push_back(Op{slot, true, Buffer(key.begin(), key.end()), Buffer(value.begin(), value.end())});
      return {};
    }
  }

  std::expected<std::optional<Buffer>, KvError> remove(std::size_t slot, ByteView key) {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    if (!write) return std::unexpected(KvError(KvErrorKind::Storage, "a read transaction cannot write"));
    auto old = get(slot, key);
    // An absent row is not logged, so a replayed delete finds the row it removes.
    if (!old || !old->has_value()) return old;
    for (;;) {
      MDB_val k = val_of(key);
      const int rc = mdb_del(txn, dbi_of(slot), &k, nullptr);
      // Deleting can fill the map too, since LMDB changes copies of pages and not the pages
      // themselves.
      if (rc == MDB_MAP_FULL) {
        if (auto g = grow_and_replay(); !g) return std::unexpected(g.error());
        continue;
      }
      if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "removing a row"));
      ops.push_back(Op{slot, false, Buffer(key.begin(), key.end()), {}});
      return old;
    }
  }

  // One step of a walk: the first row at or after `from` (after it when
  // `exclusive`), at or past `lower`.
  std::expected<std::optional<RawRow>, KvError> seek(std::size_t slot, const std::optional<Buffer>& from,
                                                     bool exclusive, const std::optional<Buffer>& lower) {
    // Each step opens its own cursor and takes the lock anew. Nothing is held between steps, so a
    // write transaction may write, and even grow the map, in the middle of a walk.
    if (auto u = usable(); !u) return std::unexpected(u.error());
    std::shared_lock lock(env->map_lock, std::defer_lock);
    if (!write) lock.lock();
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi_of(slot), &cur);
    if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "opening a cursor"));
    struct Closer {
      MDB_cursor* c;
      ~Closer() { mdb_cursor_close(c); }
    } closer{cur};
    MDB_val k{}, v{};
    Buffer probe;
    if (from) {
      // A bound longer than any key seeks by its longest possible prefix.
      probe.assign(from->begin(), from->begin() + static_cast<std::ptrdiff_t>(std::min(from->size(), max_key_size)));
    }
    // LMDB refuses to seek an empty key, and with no bound or an empty one the walk starts at the
    // first row anyway.
    if (probe.empty()) {
      rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    } else {
      k = val_of(probe);
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    }
    // The seek can land too early: on `from` itself, or below a bound that was cut short. With
    // rows a, b, c and an exclusive `from` of b it lands on b, which is passed over, and c is
    // returned.
    for (;;) {
      if (rc == MDB_NOTFOUND) return std::optional<RawRow>();
      if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "walking a table"));
      ByteView key{static_cast<const std::uint8_t*>(k.mv_data), k.mv_size};
      // Two keys of which neither is less than the other are equal, which is how the exclusive
      // case recognises `from`.
      const bool before_from = from && (key_less(key, *from) || (exclusive && !key_less(*from, key)));
      const bool before_lower = lower && key_less(key, *lower);
      if (!before_from && !before_lower) break;
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    return std::optional<RawRow>(RawRow{copy_of(k), copy_of(v)});
  }

  // Called after LMDB reported a full map. On success txn is a new transaction with this one's
  // tables and logged writes in place, and the caller repeats the step that failed.
  std::expected<void, KvError> grow_and_replay() {
    for (;;) {
      const std::uint64_t current = env->map_size.load();
      // LMDB does not resize the map under an active write transaction, and one that ran out of
      // room can only be aborted. After a failed commit txn is already null.
      if (txn != nullptr) {
        mdb_txn_abort(txn);
        txn = nullptr;
      }
      if (current >= env->options.max_map_size) {
        return std::unexpected(KvError(KvErrorKind::Storage, "the database is full: it has reached its limit of " +
                                                                 std::to_string(current) + " bytes",
                                       MDB_MAP_FULL));
      }
      // With a limit of 100 MiB, a map of 64 MiB grows to 100 MiB, and the next call fails above.
      const std::uint64_t next = std::min(env->options.max_map_size, current * 2);
      {
        // Waits for read steps in progress, because the remap can move the memory they are
        // reading.
        std::unique_lock lock(env->map_lock);
        const int rc = mdb_env_set_mapsize(env->env, next);
        if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "growing the database"));
        env->map_size = next;
      }
      int rc = mdb_txn_begin(env->env, nullptr, 0, &txn);
      if (rc != 0) {
        txn = nullptr;
        return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "beginning again after growing"));
      }
      bool again = false;
      for (auto& s : slots) {
        // Handles from earlier transactions stay valid; those created in the aborted one went with
        // it and must exist again before the log is replayed.
        if (!s.created_here) continue;
        rc = mdb_dbi_open(txn, s.def.name.c_str(), MDB_CREATE, &s.dbi);
        if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "reopening a table"));
      }
      // Replayed in the original order, so a put followed by a remove of the same key ends as it
      // did before.
      for (const auto& op : ops) {
        MDB_val k = val_of(op.key), v = val_of(op.value);
        rc = op.put ? mdb_put(txn, dbi_of(op.slot), &k, &v, 0) : mdb_del(txn, dbi_of(op.slot), &k, nullptr);
        // The doubled map can still be too small for the log, so the outer loop aborts and doubles
        // again.
        if (rc == MDB_MAP_FULL) {
          again = true;
          break;
        }
        if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Storage, rc, "replaying a write"));
      }
      if (!again) return {};
    }
  }

  std::shared_ptr<Env> env;
  MDB_txn* txn;
  bool write;
  bool holds_writer = false;
  std::thread::id thread;
  std::vector<Slot> slots;
  std::vector<Op> ops;
};

}  // namespace detail

// ---- Database ----

std::expected<Database, KvError> Database::open(const std::filesystem::path& file, DatabaseOptions options) {
  using platform::error::IoError;
  // Opened first only to create the file if needed and learn its device and inode, which identify
  // it whatever path or link was used.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const IoError io = IoError::last_os_error();
    return std::unexpected(KvError(KvErrorKind::Database,
                                   "cannot open " + platform::error::display_path(file) + ": " + io.message(), errno));
  }
  struct stat st{};
  const int st_rc = ::fstat(fd, &st);
  // Saved because close may change errno.
  const int st_errno = errno;
  ::close(fd);
  if (st_rc != 0) {
    return std::unexpected(KvError(KvErrorKind::Database,
                                   "cannot inspect " + platform::error::display_path(file) + ": " +
                                       IoError::from_errno(st_errno).message(),
                                   st_errno));
  }

  // Held until this function returns, so two threads opening the same file cannot both find it
  // absent from the registry.
  std::unique_lock reg(registry_mutex);
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  // Waits only while the entry is marked closed, and lets go of the mutex meanwhile so that ~Env
  // can erase it. A file with a live handle ends the wait at once and is refused below.
  registry_changed.wait_for(reg, closing_wait, [&] {
    auto it = registry().find(id);
    return it == registry().end() || !it->second;
  });
  if (registry().contains(id)) {
    return std::unexpected(KvError(KvErrorKind::Database, "the database file " + platform::error::display_path(file) +
                                                              " is already open in this process"));
  }

  auto env = std::make_shared<detail::Env>();
  env->path = file;
  env->options = options;
  int rc = mdb_env_create(&env->env);
  if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Database, rc, "creating the environment"));
  // One more for the definitions table.
  mdb_env_set_maxdbs(env->env, options.max_tables + 1);
  mdb_env_set_mapsize(env->env, options.initial_map_size);
  // The first flag makes the path the data file itself and not a folder. The second ties reader
  // slots to transactions instead of threads, so one thread can hold several snapshots.
  rc = mdb_env_open(env->env, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
  if (rc != 0) {
    // LMDB wants the environment closed after a failed open as well; clearing the pointer keeps
    // ~Env from closing it twice.
    mdb_env_close(env->env);
    env->env = nullptr;
    if (rc == MDB_VERSION_MISMATCH) {
      const auto version = read_format_version(file);
      KvError e = KvError::from_code(KvErrorKind::Database, rc, "opening " + platform::error::display_path(file));
      if (version) return std::unexpected(std::move(e).with_old_format_version(*version));
      return std::unexpected(std::move(e));
    }
    if (rc == MDB_INVALID) {
      return std::unexpected(KvError(KvErrorKind::Database,
                                     platform::error::display_path(file) + " is not a valid database file", rc));
    }
    return std::unexpected(
        KvError::from_code(KvErrorKind::Database, rc, "opening " + platform::error::display_path(file)));
  }
  // From here on an early return lets ~Env close the environment and erase this entry.
  registry().emplace(id, false);
  env->id = id;
  env->registered = true;
  int stale = 0;
  // Clears reader slots left by processes that died, which would keep old pages from being reused.
  mdb_reader_check(env->env, &stale);
  MDB_envinfo info{};
  mdb_env_info(env->env, &info);
  // Read back because LMDB can settle on a larger map than asked for when the file already needs
  // it.
  env->map_size = info.me_mapsize;

  // Open the definitions table and every table already in the file once, so
  // that later transactions only ever use committed handles.
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env->env, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Database, rc, "preparing the database"));
  auto fail = [&](int code, std::string_view what) {
    mdb_txn_abort(txn);
    return std::unexpected(KvError::from_code(KvErrorKind::Database, code, what));
  };
  rc = mdb_dbi_open(txn, definitions_name, MDB_CREATE, &env->definitions);
  if (rc != 0) return fail(rc, "opening the table definitions");
  MDB_dbi main_dbi = 0;
  // The unnamed database has an entry for each named table, so walking its keys lists them.
  rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi);
  if (rc != 0) return fail(rc, "opening the table list");
  std::vector<std::string> names;
  {
    MDB_cursor* cur = nullptr;
    rc = mdb_cursor_open(txn, main_dbi, &cur);
    if (rc != 0) return fail(rc, "listing tables");
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
      if (!name.empty() && name.back() == '\0') name.pop_back();
      if (name != definitions_name && name.find('\0') == std::string::npos) names.push_back(std::move(name));
    }
    mdb_cursor_close(cur);
  }
  for (const auto& name : names) {
    MDB_dbi dbi = 0;
    rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_INCOMPATIBLE || rc == MDB_NOTFOUND) continue;  // a plain key, not a table
    if (rc != 0) return fail(rc, "opening a table");
    env->dbis.emplace(name, dbi);
  }
  // An abort would close the handles opened here; the commit makes them usable by later
  // transactions.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Database, rc, "preparing the database"));
  return Database(std::move(env));
}

Database::~Database() { close(); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Goes through close() so that the old file is marked as closing and an open of it waits.
    close();
    env_ = std::move(other.env_);
  }
  return *this;
}

void Database::close() {
  if (!env_) return;
  if (env_->registered) {
    std::lock_guard reg(registry_mutex);
    // Marked before the reset: if this is the last reference, the reset erases the entry, and
    // marking afterwards would put it back with nobody left to remove it.
    registry()[env_->id] = true;
  }
  env_.reset();
}

std::uint64_t Database::map_size() const { return env_ ? env_->map_size.load() : 0; }

std::expected<ReadTxn, KvError> Database::begin_read() const {
  if (!env_) return std::unexpected(KvError(KvErrorKind::Transaction, "the database is closed"));
  MDB_txn* txn = nullptr;
  int rc;
  {
    // Beginning reads the map, so it must not overlap a remap by the writer.
    std::shared_lock lock(env_->map_lock);
    rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Transaction, rc, "beginning a read"));
  return ReadTxn(std::make_unique<detail::TxnCore>(env_, txn, false));
}

std::expected<WriteTxn, KvError> Database::begin_write() const {
  if (!env_) return std::unexpected(KvError(KvErrorKind::Transaction, "the database is closed"));
  bool expected = false;
  // Refuses a second writer at once; LMDB would block until the first one ended, which on the same
  // thread is never.
  if (!env_->writer_active.compare_exchange_strong(expected, true)) {
    return std::unexpected(KvError(KvErrorKind::Transaction, "a write transaction is already open"));
  }
  MDB_txn* txn = nullptr;
  const int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) {
    // No TxnCore exists yet to release the flag, so it is cleared by hand.
    env_->writer_active = false;
    return std::unexpected(KvError::from_code(KvErrorKind::Transaction, rc, "beginning a write"));
  }
  auto core = std::make_unique<detail::TxnCore>(env_, txn, true);
  core->holds_writer = true;
  return WriteTxn(std::move(core));
}

// ---- tables ----

namespace {

ByteView name_bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

KvError definition_mismatch(const RawDefinition& made, const RawDefinition& want) {
  return KvError(KvErrorKind::Table,
                 "table \"" + want.name + "\" was created with " + made.describe() + ", not " + want.describe());
}

// Compares types and widths only in effect, since the decoded definition takes its name from
// `want`.
std::expected<void, KvError> check_definition(detail::TxnCore& core, const RawDefinition& want) {
  auto stored = core.get(detail::TxnCore::defs_slot, name_bytes(want.name));
  if (!stored) return std::unexpected(KvError(KvErrorKind::Table, stored.error().message()));
  if (!stored->has_value()) {
    return std::unexpected(KvError(KvErrorKind::Table, "table \"" + want.name + "\" has no recorded definition"));
  }
  auto def = decode_definition(want.name, **stored);
  if (!def) {
    return std::unexpected(KvError(KvErrorKind::Table, "table \"" + want.name + "\" has an unreadable definition"));
  }
  if (*def != want) return std::unexpected(definition_mismatch(*def, want));
  return {};
}

// The slot `want` is open in within this transaction, checked against it; nothing
// when it is not open yet.
std::optional<std::expected<std::size_t, KvError>> open_slot(const detail::TxnCore& core, const RawDefinition& want) {
  // Opening a table again in one transaction gives the slot it already has, so a table created
  // here is not looked for among the committed ones.
  for (std::size_t i = 0; i < core.slots.size(); ++i) {
    if (core.slots[i].def.name != want.name) continue;
    if (core.slots[i].def != want) return std::unexpected(definition_mismatch(core.slots[i].def, want));
    return i;
  }
  return std::nullopt;
}

std::expected<void, KvError> check_name(const RawDefinition& d) {
  // Names go to LMDB as C strings, where a null would cut them short, and serve as keys in the
  // definitions table, hence the length limit. That table's own name is refused to keep its
  // records out of callers' reach.
  if (d.name.empty() || d.name == definitions_name || d.name.find('\0') != std::string::npos ||
      d.name.size() > max_key_size) {
    return std::unexpected(KvError(KvErrorKind::Table, "\"" + d.name + "\" cannot name a table"));
  }
  return {};
}

}  // namespace

ReadTxn::ReadTxn(std::unique_ptr<detail::TxnCore> core) : core_(std::move(core)) {}
ReadTxn::ReadTxn(ReadTxn&&) noexcept = default;
ReadTxn& ReadTxn::operator=(ReadTxn&&) noexcept = default;
ReadTxn::~ReadTxn() = default;

std::expected<RawTable, KvError> ReadTxn::open_table(const RawDefinition& definition) const {
  if (auto c = check_name(definition); !c) return std::unexpected(c.error());
  if (auto slot = open_slot(*core_, definition)) {
    if (!*slot) return std::unexpected(slot->error());
    return RawTable(core_.get(), **slot);
  }
  // Read in this snapshot, so a table created after it began is absent even when its handle is
  // already cached.
  auto stored = core_->get(detail::TxnCore::defs_slot, name_bytes(definition.name));
  if (!stored) return std::unexpected(KvError(KvErrorKind::Table, stored.error().message()));
  if (!stored->has_value()) {
    return std::unexpected(KvError(KvErrorKind::Table, "table \"" + definition.name + "\" does not exist"));
  }
  if (auto c = check_definition(*core_, definition); !c) return std::unexpected(c.error());
  auto dbi = core_->env->cached_dbi(definition.name);
  if (!dbi) return std::unexpected(KvError(KvErrorKind::Table, "table \"" + definition.name + "\" does not exist"));
  core_->slots.push_back({definition, *dbi, false});
  return RawTable(core_.get(), core_->slots.size() - 1);
}

WriteTxn::WriteTxn(std::unique_ptr<detail::TxnCore> core) : core_(std::move(core)) {}
WriteTxn::WriteTxn(WriteTxn&&) noexcept = default;
WriteTxn& WriteTxn::operator=(WriteTxn&&) noexcept = default;
WriteTxn::~WriteTxn() = default;

std::expected<RawTable, KvError> WriteTxn::open_table(const RawDefinition& definition) const {
  if (auto c = check_name(definition); !c) return std::unexpected(c.error());
  if (auto u = core_->usable(); !u) return std::unexpected(KvError(KvErrorKind::Table, u.error().message()));
  if (auto slot = open_slot(*core_, definition)) {
    if (!*slot) return std::unexpected(slot->error());
    return RawTable(core_.get(), **slot);
  }
  // A cached handle belongs to a committed table, so only its recorded definition needs checking.
  if (auto dbi = core_->env->cached_dbi(definition.name)) {
    if (auto c = check_definition(*core_, definition); !c) return std::unexpected(c.error());
    core_->slots.push_back({definition, *dbi, false});
    return RawTable(core_.get(), core_->slots.size() - 1);
  }
  MDB_dbi dbi = 0;
  int rc;
  for (;;) {
    rc = mdb_dbi_open(core_->txn, definition.name.c_str(), MDB_CREATE, &dbi);
    if (rc != MDB_MAP_FULL) break;
    if (auto g = core_->grow_and_replay(); !g) return std::unexpected(KvError(KvErrorKind::Table, g.error().message()));
  }
  if (rc != 0) return std::unexpected(KvError::from_code(KvErrorKind::Table, rc, "creating table \"" + definition.name + "\""));
  // The slot comes before the record: if writing the record fills the map, the replay has to know
  // this table to create it again.
  core_->slots.push_back({definition, dbi, true});
  const Buffer record = encode_definition(definition);
  // Written in the same transaction, so the table and its definition are committed together or not
  // at all.
  if (auto p = core_->put(detail::TxnCore::defs_slot, name_bytes(definition.name), record); !p) {
    return std::unexpected(KvError(KvErrorKind::Table, p.error().message()));
  }
  return RawTable(core_.get(), core_->slots.size() - 1);
}

std::expected<void, KvError> WriteTxn::commit() && {
  // Taken out of the WriteTxn first, so it is spent whatever the outcome, and its tables and walks
  // must not be used afterwards.
  auto core = std::move(core_);
  if (core == nullptr || core->txn == nullptr) {
    return std::unexpected(KvError(KvErrorKind::Commit, "the transaction has ended"));
  }
  assert(core->thread == std::this_thread::get_id() && "write transaction committed on another thread");
  for (;;) {
    const int rc = mdb_txn_commit(core->txn);
    core->txn = nullptr;  // freed by the commit, whatever its outcome
    // Committing needs pages of its own and can fill the map, in which case the replayed
    // transaction is committed instead.
    if (rc == MDB_MAP_FULL) {
      if (auto g = core->grow_and_replay(); !g) {
        core->end();
        return std::unexpected(KvError(KvErrorKind::Commit, g.error().message(), g.error().code()));
      }
      continue;
    }
    if (rc != 0) {
      core->end();
      return std::unexpected(KvError::from_code(KvErrorKind::Commit, rc, "committing"));
    }
    break;
  }
  {
    // Published while the writer flag is still held, so the next writer in this process finds the
    // new tables in the cache.
    std::lock_guard lock(core->env->dbi_mutex);
    for (const auto& s : core->slots) {
      if (s.created_here) core->env->dbis.emplace(s.def.name, s.dbi);
    }
  }
  core->end();
  return {};
}

void WriteTxn::abort() && { core_.reset(); }

// ---- raw tables and walks ----

std::expected<std::optional<Buffer>, KvError> RawTable::get(ByteView key) const { return txn_->get(slot_, key); }

std::expected<void, KvError> RawTable::put(ByteView key, ByteView value) const { return txn_->put(slot_, key, value); }

std::expected<std::optional<Buffer>, KvError> RawTable::remove(ByteView key) const { return txn_->remove(slot_, key); }

// Refers into the slot vector, so opening another table in the transaction can invalidate it.
const RawDefinition& RawTable::definition() const { return txn_->slots[slot_].def; }

// The lower bound is included and the upper one is not. Nothing is read until next().
RawRange RawTable::range(std::optional<Buffer> lower, std::optional<Buffer> upper) const {
  return RawRange(txn_, slot_, std::move(lower), std::move(upper));
}

std::expected<std::optional<RawRow>, KvError> RawRange::next() {
  if (done_) return std::optional<RawRow>();
  // Equal or reversed bounds hold no key, so the walk ends without a read.
  if (upper_ && lower_ && !key_less(*lower_, *upper_)) {
    done_ = true;
    return std::optional<RawRow>();
  }
  // Over rows a, b, c, d the range [b, d) seeks from b and gets b, then after b gets c, then after
  // c gets d, which is not below the upper bound and ends the walk.
  auto row = last_ ? txn_->seek(slot_, last_, true, lower_) : txn_->seek(slot_, lower_, false, lower_);
  if (!row) {
    // A failed step ends the walk, so it never returns the same failure again.
    done_ = true;
    return row;
  }
  if (!row->has_value() || (upper_ && !key_less((*row)->key, *upper_))) {
    done_ = true;
    return std::optional<RawRow>();
  }
  // The place is kept as a copied key, so the row may be removed before the next step.
  last_ = (*row)->key;
  return row;
}

}  // namespace platform::kv

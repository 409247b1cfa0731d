#include "lumbrel-core/store/sqlite/open.hpp"

#include "lumbrel-core/store/sqlite/close.hpp"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "lumbrel-core/store/sqlite/log_targets.hpp"
#include "lumbrel-core/store/sqlite/migrations.hpp"
#include "lumbrel-core/store/sqlite/private_folder.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::store::sqlite {

using errors::SetupError;
using errors::StoreError;

namespace {

std::unexpected<SetupError> store_failure(platform::sqlite::SqliteError e) {
  return std::unexpected(SetupError(StoreError(StoreError::Sqlite{std::move(e)})));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<StateStore>, SetupError> open_state_database(const std::filesystem::path& data_dir) {
  auto made = make_private_folder(data_dir);
  if (!made) {
    return std::unexpected(
        SetupError(SetupError::Io{data_dir, platform::error::IoError::from_errno(made.error().value())}));
  }
  if (*made) {
    LOG_INFO(target_open, "the data folder was open to other users of this computer; it is now this user's alone",
             {{"path", data_dir.string()}});
  }
  platform::sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.statement_cache_capacity = 16;
  create_private_file(data_dir / database_file_name);
  auto conn = platform::sqlite::Connection::open(data_dir / database_file_name, options);
  if (!conn) return store_failure(std::move(conn.error()));

  {
    // Switching to WAL needs the file to itself for a moment and reports a busy
    // database at once, without the busy handler, while another program opens
    // it: two programs starting together would otherwise fail. Retry for as
    // long as the busy timeout.
    std::string mode;
    const auto give_up = std::chrono::steady_clock::now() + options.busy_timeout;
    for (;;) {
      auto stmt = conn->prepare("PRAGMA journal_mode = WAL");
      if (!stmt) return store_failure(std::move(stmt.error()));
      auto row = stmt->step();
      if (row) {
        mode = *row ? std::string(stmt->column_text(0)) : std::string();
        break;
      }
      if (row.error().code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) {
        return store_failure(std::move(row.error()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!equals_ignoring_ascii_case(mode, "wal")) {
      LOG_WARN(target_open, "database is not in WAL mode", {{"journal_mode", mode}});
    }
  }

  if (auto r = migrate_state_database(*conn); !r) return std::unexpected(SetupError(std::move(r.error())));
  return std::make_shared<SqliteStateStore>(std::move(*conn));
}

void SqliteStateStore::close_at_exit() {
  // The lock is kept: the process ends next, and a call that comes in the
  // meantime waits for that instead of meeting a closed connection.
  mutex_.lock();
  [[maybe_unused]] auto closed = std::move(conn_);
}

void close_at_exit(StateStore& store) {
  if (auto* ours = dynamic_cast<SqliteStateStore*>(&store)) ours->close_at_exit();
}

}  // namespace lumbrel_core::store::sqlite

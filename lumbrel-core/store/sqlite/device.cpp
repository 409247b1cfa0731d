// The device row and the settings row.
#include "lumbrel-core/store/sqlite/frame.hpp"
#include "lumbrel-core/store/sqlite/rules.hpp"
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"

namespace lumbrel_core::store::sqlite {

using namespace detail;

namespace {

// The inverse of `secret_backend_text`, matched exactly and with case. An unknown text gives
// nullopt, which `get_device` reports as corrupt data instead of falling back to some backend.
std::optional<SecretBackend::Kind> backend_from_text(std::string_view t) {
  using K = SecretBackend::Kind;
  if (t == "secret-service") return K::SecretService;
  if (t == "keychain") return K::Keychain;
  if (t == "protected-keychain") return K::ProtectedKeychain;
  if (t == "credential-manager") return K::CredentialManager;
  if (t == "key-file") return K::KeyFile;
  return std::nullopt;
}

// One 0/1 column of the device row; the column comes from a fixed list.
R<bool> read_device_flag(Connection& c, std::string_view column) {
  // A column name cannot be bound as a parameter, so it is put into the SQL itself; `column` must
  // stay a literal chosen in this code.
  const std::string sql = "SELECT " + std::string(column) + " FROM device";
  LB_TRY_SET(Statement s, prepare(c, sql));
  LB_TRY_SET(bool row, s.step());
  // Without a device row the flag reads as false, the same as a stored 0.
  return row && s.column_int64(0) == 1;
}

// The relay list is kept one URL a line (a URL holds no line break).
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // The break goes between entries only, with none at the end, so one URL is stored as just
    // itself and an empty list as an empty text.
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Undoes `join_lines` and keeps the order. An empty text gives an empty list, and blank lines are
// dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line has no break after it: `find` then gives npos, and `min` brings that down to
    // the text's end.
    const auto end = std::min(text.find('\n', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    // Steps over the break. For "a\nb", `at` goes 0, 2, 4: "a" is cut at 0 to 1, "b" at 2 to 3,
    // and 4 is past the size of 3, which ends the loop.
    at = end + 1;
  }
  return out;
}

}  // namespace

// A device that is not set up is a success holding nullopt; an error means that the row could not
// be read or breaks a rule.
StoreResult<std::optional<Device>> SqliteStateStore::get_device() {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT node_id, secret_backend, key_file_path, created_at_ms FROM device"));
  LB_TRY_SET(bool row, s.step());
  if (!row) return std::optional<Device>();
  Device d;
  const std::string text = col_text(s, 1);
  const auto kind = backend_from_text(text);
  const bool has_path = !s.column_is_null(2);
  // A path must be there exactly when the backend is the key file. Both 'key-file' with a NULL
  // path and 'keychain' with a path are refused, so callers can rely on `key_file_path` matching
  // `kind`.
  if (!kind || has_path != (*kind == SecretBackend::Kind::KeyFile)) return corrupt("secret_backend " + text);
  d.secret_backend.kind = *kind;
  if (has_path) d.secret_backend.key_file_path = col_text(s, 2);
  LB_TRY_SET(d.node_id, col_opt_bytes32(s, 0, "node_id"));
  LB_TRY_SET(d.created_at_ms, col_u64(s, 3, "created_at_ms"));
  return std::optional<Device>(std::move(d));
}

StoreResult<void> SqliteStateStore::insert_device(const Device& device) {
  std::lock_guard lock(mutex_);
  // Stays empty for the other backends and is then stored as NULL, which `get_device` demands of
  // them. A path set on such a device is not stored.
  std::optional<std::string> key_file;
  if (device.secret_backend.kind == SecretBackend::Kind::KeyFile) {
    LB_TRY_SET(key_file, path_text(device.secret_backend.key_file_path));
  }
  // SQLite's integers are signed 64-bit, so a time above 9223372036854775807 is refused here,
  // before anything is written.
  LB_TRY(check_time(device.created_at_ms));
  // The id is fixed at 1, so a second insert collides with the first row. There is no ON CONFLICT
  // clause on purpose: replacing the row would lose the record of where the device's keys are
  // kept.
  auto changed = execute(conn_,
                         "INSERT INTO device (id, node_id, secret_backend, key_file_path, created_at_ms) "
                         "VALUES (1, ?1, ?2, ?3, ?4)",
                         device.node_id, secret_backend_text(device.secret_backend.kind), key_file,
                         device.created_at_ms);
  // The error is looked at before it is passed on: a broken constraint becomes `DeviceExists`,
  // while other failures, such as a full disk, go to the caller as they are.
  if (!changed) {
    const auto* sq = changed.error().get_if<StoreError::Sqlite>();
    if (sq != nullptr && is_constraint(sq->error)) return std::unexpected(StoreError(StoreError::DeviceExists{}));
    return std::unexpected(std::move(changed.error()));
  }
  return {};
}

StoreResult<std::optional<std::string>> SqliteStateStore::get_receiver_name() {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s, prepare(conn_, "SELECT receiver_name FROM device"));
  LB_TRY_SET(bool row, s.step());
  // A missing device row and a device without a name both read as nullopt; `get_device` tells them
  // apart.
  if (!row) return std::optional<std::string>();
  return col_opt_text(s, 0);
}

StoreResult<void> SqliteStateStore::set_receiver_name(const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  // The rule applies only to a name that is given. Nullopt passes and clears the stored name,
  // while an empty string is refused.
  if (name && !is_valid_receiver_name(*name)) {
    return inconsistent("a name for senders is 1-40 characters, none invisible");
  }
  LB_TRY_SET(auto changed, execute(conn_, "UPDATE device SET receiver_name = ?1", name));
  // The UPDATE has no WHERE, so zero changed rows means that there is no device row to hold the
  // name.
  if (changed == 0) return inconsistent("this device is not set up yet");
  return {};
}

StoreResult<void> SqliteStateStore::use_protected_keychain(bool old_keys_left) {
  std::lock_guard lock(mutex_);
  // The WHERE also takes a device already on 'protected-keychain', so a later call can set
  // `old_keys_left` back to 0 once the old keys are gone. A device with another backend keeps its
  // row untouched.
  LB_TRY_SET(auto changed,
             execute(conn_,
                     "UPDATE device SET secret_backend = 'protected-keychain', old_keys_left = ?1 "
                     "WHERE secret_backend IN ('keychain', 'protected-keychain')",
                     old_keys_left));
  if (changed == 0) return inconsistent("the device's keys are not in the macOS keychain");
  return {};
}

StoreResult<bool> SqliteStateStore::get_old_keys_left() {
  std::lock_guard lock(mutex_);
  return read_device_flag(conn_, "old_keys_left");
}

StoreResult<bool> SqliteStateStore::get_local_network_explained() {
  std::lock_guard lock(mutex_);
  return read_device_flag(conn_, "local_network_explained");
}

StoreResult<bool> SqliteStateStore::set_local_network_explained() {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(auto changed, execute(conn_, "UPDATE device SET local_network_explained = 1"));
  // SQLite counts the rows an UPDATE matches, even when the value stays the same. So this is true
  // on repeated calls as well and false only when there is no device row.
  return changed > 0;
}

StoreResult<Settings> SqliteStateStore::get_settings() {
  std::lock_guard lock(mutex_);
  LB_TRY_SET(Statement s,
             prepare(conn_,
                     "SELECT start_at_login, start_at_login_told, still_open_told, relays, relays_off FROM settings "
                     "WHERE id = 1"));
  LB_TRY_SET(bool row, s.step());
  // Until the first `put_settings` there is no row, and the defaults of the `Settings` struct
  // apply.
  if (!row) return Settings{};
  Settings settings;
  settings.start_at_login = col_bool(s, 0);
  settings.start_at_login_told = col_bool(s, 1);
  settings.still_open_told = col_bool(s, 2);
  settings.relays = split_lines(col_text(s, 3));
  settings.relays_off = col_bool(s, 4);
  return settings;
}

StoreResult<void> SqliteStateStore::put_settings(const Settings& settings) {
  std::lock_guard lock(mutex_);
  // One statement serves the first write and later ones: on a conflict over id 1, `excluded` names
  // the values that the INSERT carried. All five columns are overwritten, so a caller changing one
  // setting must pass the current values of the others.
  LB_TRY(execute(conn_,
                 "INSERT INTO settings (id, start_at_login, start_at_login_told, still_open_told, relays, relays_off) "
                 "VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT (id) DO UPDATE SET "
                 "start_at_login = excluded.start_at_login, start_at_login_told = excluded.start_at_login_told, "
                 "still_open_told = excluded.still_open_told, relays = excluded.relays, "
                 "relays_off = excluded.relays_off",
                 settings.start_at_login, settings.start_at_login_told, settings.still_open_told,
                 join_lines(settings.relays), settings.relays_off));
  return {};
}

}  // namespace lumbrel_core::store::sqlite

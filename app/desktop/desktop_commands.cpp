/*
 * Answers the page's commands about the application itself and registers them together with the
 * dialog and login rows. The short ones answer directly on the main thread; the others are
 * coroutines that send file, database and key work to the pool and answer once it is back. They
 * share the AppState: explaining the local network flips the value that app_state reports, and
 * move_keys releases the start of sharing and receiving that was held back.
 */
#include "app/desktop/desktop_commands.hpp"

#include "app/commands/coffer_arg.hpp"
#include "app/commands/open_folder.hpp"
#include "app/desktop/blocking_answer.hpp"
#include "app/desktop/dialog_commands.hpp"
#include "app/desktop/login_entry.hpp"
#include "app/dialog/windows.hpp"
#include "app/state/app_state.hpp"
#include "app/startup/startup.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/keys/credential_key_store.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/desktop/drives.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::desktop {

namespace {

using commands::Invocation;
using platform::shell::Json;

constexpr std::string_view local_network_target = "lumbrel_app::local_network";

void app_state(Invocation& inv) {
  const auto& st = inv.app().state<state::AppState>();
  // No key ever waits to be moved into another store on this system, so
  // "move_keys" is never asked for.
  Json view = Json::object();
  view["platform"] = platform_word;
  // The watched value says that the step is done, so the page is asked to explain it while the
  // value is false.
  view["explain_local_network"] = !*st.local_network.borrow();
  view["move_keys"] = nullptr;
  inv.resolve(std::move(view));
}

void open_about(Invocation& inv) {
  if (auto r = dialog::open_about_window(inv.app()); !r) {
    inv.reject(words::map_err_to_words(error::AppError::msg(r.error())));
    return;
  }
  inv.resolve(nullptr);
}

asio::awaitable<void> local_network_explained(Invocation inv) {
  auto& st = inv.app().state<state::AppState>();
  // Both values are set before the write, so the step counts as done for this run even if the
  // database refuses it. The failure is logged and the page still gets a success.
  st.network_step_seen.store(true);
  st.local_network.send_replace(true);
  auto work = [store = st.store] { return store->set_local_network_explained(); };
  auto r = co_await state::blocking(std::move(work));
  std::optional<std::string> failure;
  // Two layers can fail: the outer result when the pool could not finish the work, the inner one
  // when the store returned an error.
  if (!r) {
    failure = r.error().full_text();
  } else if (!*r) {
    failure = r->error().message();
  }
  if (failure) {
    LOG_WARN(local_network_target, "the Local Network step could not be remembered", {{"error", *failure}});
  }
  inv.resolve(nullptr);
}

asio::awaitable<void> open_in_file_manager(Invocation inv) {
  auto coffer_id = commands::required_coffer_id(inv);
  if (!coffer_id) {
    inv.reject(coffer_id.error());
    co_return;
  }
  auto app = inv.app();
  auto& st = app.state<state::AppState>();
  auto row = co_await state::with_owned_coffer(st, *coffer_id);
  if (!row) {
    inv.reject(words::map_err_to_words(row.error()));
    co_return;
  }
  // A drive that shows the folder opens as that drive's root.
  auto where = [desktop = st.seams.desktop, data_dir = st.data_dir, folder = row->root_path] {
    auto letters = desktop->read_drive_marker(folder);
    if (letters.empty()) return folder;
    return platform::desktop::drive_root(platform::desktop::drives_folder(data_dir), letters.front());
  };
  auto place = co_await state::blocking(std::move(where));
  if (!place) {
    inv.reject(place.error().full_text());
    co_return;
  }
  // The path is checked again in here, so a folder or drive root that has gone is answered in
  // words.
  auto failure = co_await commands::open_folder_in_file_manager(app, std::move(*place));
  if (failure) {
    inv.reject(std::move(*failure));
  } else {
    inv.resolve(nullptr);
  }
}

// The keys never wait in an older store on this system: the move only ever
// fails, after the same checks it makes where it can succeed.
std::expected<void, error::AppError> move_keys_now(const std::filesystem::path& data_dir) {
  // Held until the function returns, so that another program's setup cannot run alongside. If it
  // is taken, the key store is not opened at all.
  auto lock = lumbrel_core::locks::take_setup_lock(data_dir);
  if (!lock) return std::unexpected(error::AppError(lock.error()));
  auto old = lumbrel_core::keys::open_key_store(
      lumbrel_core::store::SecretBackend{lumbrel_core::store::SecretBackend::Kind::Keychain, {}});
  if (!old) return std::unexpected(error::AppError(old.error()));
  return std::unexpected(error::AppError::msg("there are no keys to move on this system"));
}

asio::awaitable<void> move_keys(Invocation inv) {
  auto later = platform::shell::required_arg<bool>(inv, "later", platform::shell::decode_bool);
  if (!later) {
    inv.reject(later.error());
    co_return;
  }
  auto app = inv.app();
  auto& st = app.state<state::AppState>();
  // With later true the attempt is skipped; with false a failed attempt has already been answered,
  // and the held start stays held.
  if (!*later) {
    auto work = [data_dir = st.data_dir] { return move_keys_now(data_dir); };
    auto moved = co_await blocking_or_reject(inv, std::move(work));
    if (!moved) co_return;
  }
  // The exchange reads and clears the flag in one step, so a second call does not start sharing
  // and receiving again.
  if (st.keys_move_held.exchange(false)) startup::spawn_start_sharing_and_receiving(app);
  inv.resolve(nullptr);
}

}  // namespace

// The names must differ from those already in the table, including the rows of the two calls at
// the end, or add throws.
void add_desktop_commands(commands::CommandTable& table) {
  table.add(commands::sync_command("app_state", app_state));
  table.add(commands::sync_command("open_about", open_about));
  table.add(commands::task_command("local_network_explained", local_network_explained));
  table.add(commands::task_command("open_in_file_manager", open_in_file_manager));
  table.add(commands::task_command("move_keys", move_keys));
  add_dialog_commands(table);
  add_login_commands(table);
}

}  // namespace lumbrel_app::desktop

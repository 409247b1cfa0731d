/*
 * Keeps the desktop's login entry in step with the stored start-at-login choice. A change is
 * stored first; login_command_line then finds the program to register, if there is one, and
 * write_login_entry turns the change into script blocks for run_reg_import. Reading combines the
 * stored choice, the same program lookup and the state of the entry itself. The page's commands
 * run both ways as blocking work and resolve only when it succeeded.
 */
#include "app/desktop/login_entry.hpp"

#include <unistd.h>

#include "app/desktop/blocking_answer.hpp"
#include "app/desktop/registry_script.hpp"
#include "app/login/login.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::desktop {

namespace fs = std::filesystem;

namespace {

// The link leads to the binary that is running, whatever name or relative path it was started by.
std::optional<fs::path> running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

bool set_and_not_empty(const platform::desktop::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty();
}

// A program inside a CMake build tree: some folder above it holds the
// tree's cache file.
bool inside_build_tree(const fs::path& program) {
  // With an error code, a folder that cannot be examined counts as holding no cache file instead
  // of throwing.
  std::error_code ec;
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    // The root is its own parent, so without this stop the walk would never end for an absolute
    // path. For /opt/x/lumbrel it looks in /opt/x, /opt and /.
    if (dir == dir.parent_path()) break;
  }
  return false;
}

}  // namespace

// The order matters. A data folder of its own rules out an entry even for a bundle, and the bundle
// is asked about before the build tree, because its path replaces that of the running program. An
// empty variable counts as unset.
std::optional<fs::path> login_command_line(const platform::desktop::EnvLookup& env, std::optional<fs::path> program) {
  if (!program) program = running_program();
  if (!program) return std::nullopt;
  if (set_and_not_empty(env, "LUMBREL_DATA_DIR")) return std::nullopt;
  if (set_and_not_empty(env, "APPIMAGE")) return fs::path(*env("APPIMAGE"));
  if (inside_build_tree(*program)) return std::nullopt;
  return program;
}

// A removal is one block that deletes the value, a write is one block that sets it, and
// write_approved adds a second block. All blocks go into one script and so into a single import.
std::expected<void, error::AppError> write_login_entry(const platform::desktop::RegistryPlaces& places,
                                                       const fs::path& data_dir, LoginChange change,
                                                       const fs::path& program) {
  if (change == LoginChange::keep) return {};
  std::string name = "\"";
  name.append(login::product_name).append("\"");
  // Gives a bracketed key line and a line with the quoted name, an equals sign and the rest. A
  // rest of "-" is the script's way to delete that value.
  auto block = [&name](std::string_view key, std::string_view rest) {
    std::string b = "[";
    b.append(key).append("]\n").append(name).append("=").append(rest);
    return b;
  };
  std::vector<std::string> blocks;
  if (change == LoginChange::remove) {
    blocks.push_back(block(platform::desktop::run_key, "-"));
  } else {
    // The path gets quotes of its own so that spaces in it do not split the command. reg_quote
    // then escapes those quotes for the script.
    std::string command = "\"";
    command.append(program.string()).append("\" --autostarted");
    auto data = reg_quote(command);
    // A control character in the path ends the call before anything is written; a line break would
    // otherwise start a new line of the script.
    if (!data) return std::unexpected(error::AppError::msg("cannot write the login entry: " + data.error()));
    blocks.push_back(block(platform::desktop::run_key, *data));
    if (change == LoginChange::write_approved) {
      // This block lifts a switch-off made in the desktop's settings. A plain write leaves such a
      // switch-off in place.
      blocks.push_back(block(platform::desktop::run_approval_key, "hex:02,00,00,00,00,00,00,00,00,00,00,00"));
    }
  }
  return run_reg_import(places, data_dir, "login", reg_file_text(blocks));
}

std::expected<void, error::AppError> write_login_entry(LoginChange change, const fs::path& program) {
  // Tested here as well, so that keeping the entry succeeds even where the folders below cannot be
  // found.
  if (change == LoginChange::keep) return {};
  auto data_dir = lumbrel_core::locks::data_folder();
  if (!data_dir) return std::unexpected(error::AppError(data_dir.error()));
  auto places = platform::desktop::user_registry_places(platform::desktop::hive_name);
  if (!places) return std::unexpected(error::AppError::msg("cannot find your home folder"));
  return write_login_entry(*places, *data_dir, change, program);
}

}  // namespace lumbrel_app::desktop

namespace lumbrel_app::desktop {

std::expected<void, error::AppError> set_login_entry(lumbrel_core::store::StateStore& store, bool on) {
  if (auto r = state::change_settings(store, [on](auto& settings) { settings.start_at_login = on; }); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto program = login_command_line();
  if (!program) {
    // Switching off with no program to register is a success, as there is no entry to take away
    // from here.
    if (!on) return {};
    return std::unexpected(error::AppError::msg(std::string(no_login_entry_here)));
  }
  auto r = write_login_entry(on ? LoginChange::write_approved : LoginChange::remove, *program);
  if (!r) return std::unexpected(r.error().context("cannot change the login entry"));
  return {};
}

bool login_entry_present(lumbrel_core::store::StateStore& store) {
  // If the settings cannot be read, the choice is taken to be on.
  bool wanted = true;
  if (auto settings = store.get_settings()) wanted = settings->start_at_login;
  if (!wanted) return false;
  auto program = login_command_line();
  // Nothing starts the program at login from here, whatever the choice.
  if (!program) return false;
  auto entry = login::read_start_at_login(*program);
  // A missing entry still counts as on, since the stored choice may not have been written out yet;
  // only an entry that exists and is switched off turns the answer to false.
  return entry.state == login::EntryState::missing || !entry.switched_off;
}

}  // namespace lumbrel_app::desktop

namespace lumbrel_app::desktop {

namespace {

using commands::Invocation;
using platform::shell::Json;

asio::awaitable<void> start_at_login(Invocation inv) {
  auto store = inv.app().state<state::AppState>().store;
  Json view;
  // The view lives in this coroutine's frame and is filled by reference, so the frame has to stay
  // suspended at the co_await below until the work has ended.
  auto work = [store, &view]() -> std::expected<void, error::AppError> {
    auto settings = store->get_settings();
    // Unreadable settings reject the call here, before login_entry_present could fall back to its
    // default of on.
    if (!settings) return std::unexpected(error::AppError(settings.error()));
    view = Json{{"on", login_entry_present(*store)}, {"told", settings->start_at_login_told}};
    return {};
  };
  auto done = co_await blocking_or_reject(inv, std::move(work));
  if (done) inv.resolve(std::move(view));
}

asio::awaitable<void> set_start_at_login(Invocation inv) {
  auto on = platform::shell::required_arg<bool>(inv, "on", platform::shell::decode_bool);
  if (!on) {
    inv.reject(on.error());
    co_return;
  }
  auto app = inv.app();
  auto store = app.state<state::AppState>().store;
  auto work = [store, on = *on] { return set_login_entry(*store, on); };
  auto done = co_await blocking_or_reject(inv, std::move(work));
  if (!done) co_return;
  // Announced only after the change went through; a rejected call has returned by now.
  co_await login::announce_start_at_login(app);
  inv.resolve(nullptr);
}

asio::awaitable<void> start_at_login_told(Invocation inv) {
  auto store = inv.app().state<state::AppState>().store;
  auto work = [store] {
    return state::change_settings(*store, [](auto& settings) { settings.start_at_login_told = true; });
  };
  auto done = co_await blocking_or_reject(inv, std::move(work));
  if (done) inv.resolve(nullptr);
}

}  // namespace

void add_login_commands(commands::CommandTable& table) {
  table.add(commands::task_command("start_at_login", start_at_login));
  table.add(commands::task_command("set_start_at_login", set_start_at_login));
  table.add(commands::task_command("start_at_login_told", start_at_login_told));
}

}  // namespace lumbrel_app::desktop

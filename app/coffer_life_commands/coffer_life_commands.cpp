/*
 * Serves the window's commands that list the owned coffers and rename, remove or relink one of
 * them. A change reads the coffer's row, marks it busy, runs a blocking step on copies of what it
 * needs, and afterwards updates the sharing map, tells the window and answers the invocation.
 * Whoever sets the busy mark must take it off again on success and on failure, by clearing it or
 * by erasing the map entry, or the coffer stays busy. The lock on the sharing map is taken here
 * just for short reads and erases, not across a blocking step.
 */
#include "app/coffer_life_commands/coffer_life_commands.hpp"

#include "app/busy/busy.hpp"
#include "app/commands/coffer_arg.hpp"
#include "app/coffer_life_commands/folders.hpp"
#include "app/problems/problems.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/words/words.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::coffer_life_commands {

namespace shell = platform::shell;
using platform::shell::Invocation;
using platform::shell::Json;
using state::AppState;

namespace {

constexpr std::string_view log_target = "lumbrel_app::coffer_life_commands";

// The map's lock is let go when this coroutine ends, so a caller can go on to helpers that lock
// the map themselves.
asio::awaitable<void> erase_entry(AppState& st, lumbrel_core::CofferId id) {
  auto map = co_await st.sharing.lock();
  map->erase(id);
}

Json list_item(const OwnedCoffer& c, const state::SharingMap& map) {
  const state::SharingEntry* entry = state::sharing_entry(map, c.coffer_id);
  // These defaults stand unless a branch below sets one: Running fills the readers alone, Busy the
  // text alone. A running coffer with three readers gives "doing" null and "readers" 3; one being
  // renamed gives the busy text and 0.
  Json doing = nullptr;
  std::uint64_t readers = 0;
  // No entry (null) is none of these.
  if (const auto* r = std::get_if<state::Running>(entry)) {
    readers = r->sharing->activity().readers;
  } else if (const auto* b = std::get_if<state::Busy>(entry)) {
    doing = b->what;
  }
  Json j = Json::object();
  j["id"] = receiving::coffer_id_to_hex(c.coffer_id);
  j["name"] = c.name;
  j["sharing"] = state::sharing_word(entry);
  j["doing"] = std::move(doing);
  j["readers"] = readers;
  return j;
}

// The coffer named by "cofferId", read and marked busy with `doing`; the
// words of a refusal (then nothing was changed).
asio::awaitable<std::expected<OwnedCoffer, std::string>> read_and_mark(const Invocation& inv, std::string_view doing) {
  auto id = commands::required_coffer_id(inv);
  if (!id) co_return std::unexpected(id.error());
  // The row is read before the mark is set, so an id that is not on this device is refused while
  // nothing has been stopped.
  auto row = co_await state::with_owned_coffer(inv.app().state<AppState>(), *id);
  if (!row) co_return std::unexpected(words::map_err_to_words(std::move(row.error())));
  // This is the last step that can refuse. A caller that gets a row therefore also holds the busy
  // mark and has to take it off.
  if (auto marked = co_await busy::mark_busy_and_stop_serving(inv.app(), *id, doing); !marked) {
    co_return std::unexpected(marked.error());
  }
  co_return std::move(*row);
}

asio::awaitable<void> coffers(Invocation inv) {
  AppState& st = inv.app().state<AppState>();
  auto rows = co_await state::load_owned_coffers(st);
  if (!rows) co_return inv.reject(words::map_err_to_words(std::move(rows.error())));
  Json list = Json::array();
  {
    // Taken after the database read, so the map is not locked during it; the block ends the lock
    // before the answer goes out.
    auto map = co_await st.sharing.lock();
    for (const OwnedCoffer& c : *rows) list.push_back(list_item(c, *map));
  }
  inv.resolve(std::move(list));
}

asio::awaitable<void> rename(Invocation inv) {
  auto id = commands::required_coffer_id(inv);
  auto name = shell::required_arg<std::string>(inv, "name", shell::decode_string);
  // Both arguments are checked before anything moves or is marked, so a bad name leaves the coffer
  // as it was.
  if (!id) co_return inv.reject(id.error());
  if (!name) co_return inv.reject(name.error());
  const shell::AppHandle app = inv.app();
  AppState& st = app.state<AppState>();
  auto moved = co_await move_into_lumbrel_folder(app, *id);
  if (!moved) co_return inv.reject(moved.error());
  const bool marked_already = *moved;
  // Read only after the move, which may have given this very coffer another root; an earlier row
  // would send the rename to the old folder.
  auto row = co_await state::with_owned_coffer(st, *id);
  if (!row) {
    // The move left its mark on for the rename to go on under. With no rename to follow, it has to
    // come off here.
    if (marked_already) co_await busy::clear_busy_mark(app, *id);
    co_return inv.reject(words::map_err_to_words(std::move(row.error())));
  }
  if (!marked_already) {
    if (auto marked = co_await busy::mark_busy_and_stop_serving(app, *id, kRenaming); !marked) {
      co_return inv.reject(marked.error());
    }
  }
  // The step runs away from this coroutine, so it holds its own copies of the row, the path and
  // the typed name.
  auto step = [desktop = st.seams.desktop, coffer = *row, data = st.data_dir, typed = std::move(*name),
               store = st.store] { return rename_step(*desktop, coffer, data, typed, *store); };
  auto renamed = words::step_words(co_await state::blocking(std::move(step)));
  // Cleared before the result is looked at, so a failed rename frees the coffer too, and the
  // window is told in either case.
  co_await busy::clear_busy_mark(app, *id);
  app.emit("coffers-changed", nullptr);
  app.emit("mount-changed", nullptr);
  app.emit("sharing-changed", nullptr);
  co_await st.seams.desktop->refresh_tray(app);
  if (!renamed) co_return inv.reject(renamed.error());
  // A text inside a successful result does not fail the command: the rename is answered as done
  // and the text stays as the coffer's problem.
  if (*renamed) problems::set_problem(app, *id, problems::Failed{**renamed});
  inv.resolve(nullptr);
}

asio::awaitable<void> remove(Invocation inv) {
  auto row = co_await read_and_mark(inv, busy::kRemoving);
  if (!row) co_return inv.reject(row.error());
  const shell::AppHandle app = inv.app();
  AppState& st = app.state<AppState>();
  const std::optional<lumbrel_core::CofferId> id = row->coffer_id;
  // The state goes in by reference because removing_here is a mutex and cannot be copied; this
  // coroutine waits for the step to end.
  auto step = [desktop = st.seams.desktop, coffer = *row, data = st.data_dir, store = st.store, &st] {
    return remove_step(*desktop, coffer, data, *store, st.removing_here);
  };
  auto removed = words::step_words(co_await state::blocking(std::move(step)));
  if (removed) {
    // After a removal the whole entry goes. Clearing the mark instead is what lets sharing start
    // again, which is wanted only when the removal failed.
    co_await erase_entry(st, *id);
    problems::set_problem(app, *id, problems::Cleared{});
  } else {
    co_await busy::clear_busy_mark(app, *id);
  }
  // Done after a failure as well: a removal that stopped halfway has already taken the coffer off
  // the list.
  co_await st.seams.desktop->refresh_tray(app);
  app.emit("sharing-changed", nullptr);
  app.emit("coffers-changed", nullptr);
  app.emit("mount-changed", nullptr);
  if (!removed) co_return inv.reject(removed.error());
  inv.resolve(nullptr);
}

asio::awaitable<void> new_link(Invocation inv) {
  auto row = co_await read_and_mark(inv, busy::kChangingLink);
  if (!row) co_return inv.reject(row.error());
  const shell::AppHandle app = inv.app();
  AppState& st = app.state<AppState>();
  const std::optional<lumbrel_core::CofferId> id = row->coffer_id;
  auto step = [coffer = *row, data = st.data_dir, store = st.store] { return new_link_step(coffer, data, *store); };
  auto made = words::step_words(co_await state::blocking(std::move(step)));
  if (!made) {
    co_await busy::clear_busy_mark(app, *id);
    app.emit("sharing-changed", nullptr);
    co_return inv.reject(made.error());
  }
  const lumbrel_core::CofferId fresh = made->coffer_id;
  // From here the old id is retired, so its entry with the busy mark is erased rather than
  // cleared.
  co_await erase_entry(st, *id);
  if (auto fresh_row = co_await state::with_owned_coffer(st, fresh)) {
    auto drive = [desktop = st.seams.desktop, coffer = *fresh_row, old = *id] {
      return new_link_drive_step(*desktop, coffer, old);
    };
    // A drive that cannot follow is only logged, since the new link already stands and its id
    // still has to reach the window.
    if (auto moved = words::step_words(co_await state::blocking(std::move(drive))); !moved) {
      LOG_WARN(log_target, moved.error());
    }
  }
  problems::set_problem(app, *id, problems::Cleared{});
  // Clearing on the new id, not the old one, is what gets the coffer served under its new link.
  co_await busy::clear_busy_mark(app, fresh);
  co_await st.seams.desktop->refresh_tray(app);
  app.emit("sharing-changed", nullptr);
  app.emit("coffers-changed", nullptr);
  inv.resolve(receiving::coffer_id_to_hex(fresh));
}

}  // namespace

void add_coffer_life_commands(commands::CommandTable& table) {
  table.add(commands::task_command("coffers", coffers));
  table.add(commands::task_command("rename", rename));
  table.add(commands::task_command("remove", remove));
  table.add(commands::task_command("new_link", new_link));
}

}  // namespace lumbrel_app::coffer_life_commands

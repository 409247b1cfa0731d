/*
 * Answers the commands of one coffer's view. A handler decodes its arguments, hands the store and
 * disk work over as a step, and ends in one resolve or one reject on each path. Store and step
 * errors pass through map_err_to_words or step_words before they reach the window. Removing an
 * entry also notifies the serving and emits an event, in that order and after the store has
 * changed. The steps take the store as a parameter and know nothing of the invocation.
 */
#include "app/coffer_commands/coffer_commands.hpp"

#include <sys/stat.h>

#include "app/busy/busy.hpp"
#include "app/commands/coffer_arg.hpp"
#include "app/coffer_commands/view.hpp"
#include "app/problems/problems.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "platform/error/error.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::coffer_commands {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using error::AppError;
using platform::shell::Invocation;
using state::AppState;

namespace {

constexpr std::string_view log_target = "lumbrel_app::coffer_commands";

// Searches the coffer's linked entries for the exact name and moves the match out of the local
// list. A store failure is passed on as it is; `none` is the sentence for a name that is not
// found, so each caller words that case itself.
std::expected<lumbrel_core::store::LinkedEntry, AppError> find_linked(const std::string& name, StateStore& store,
                                                                      const lumbrel_core::CofferId& coffer_id,
                                                                      std::string_view none) {
  auto entries = store.list_linked_entries(coffer_id);
  if (!entries) return std::unexpected(AppError(std::move(entries.error())));
  for (auto& e : *entries) {
    if (e.name == name) return std::move(e);
  }
  return std::unexpected(AppError::msg(std::string(none)));
}

// Both arguments decoded before either is read; the id parsed.
std::expected<std::pair<lumbrel_core::CofferId, std::string>, std::string> coffer_and_name(const Invocation& inv) {
  auto coffer_text = shell::required_arg<std::string>(inv, "cofferId", shell::decode_string);
  auto name = shell::required_arg<std::string>(inv, "name", shell::decode_string);
  // With both arguments bad the answer is about cofferId; an id that is text but does not parse is
  // reported after name has decoded.
  if (!coffer_text) return std::unexpected(coffer_text.error());
  if (!name) return std::unexpected(name.error());
  auto id = receiving::parse_coffer_id(*coffer_text);
  if (!id) return std::unexpected(id.error());
  return std::pair{*id, std::move(*name)};
}

// Gathers the row, the entries, the sharing state and the problem one after the other, not as one
// snapshot: a coffer that changes meanwhile can show a newer sharing state beside older entries.
asio::awaitable<void> coffer_view(Invocation inv) {
  auto id = commands::required_coffer_id(inv);
  if (!id) co_return inv.reject(id.error());
  AppState& st = inv.app().state<AppState>();
  auto row = co_await state::with_owned_coffer(st, *id);
  if (!row) co_return inv.reject(words::map_err_to_words(std::move(row.error())));
  // Other coffers get own_folder false and a null folder, even though their row has a root_path
  // too.
  const bool own_folder = row->kind == lumbrel_core::store::CofferKind::App && row->has_own_folder;
  Json folder = nullptr;
  if (own_folder) folder = platform::error::display_path(row->image_path ? *row->image_path : row->root_path);

  // The step carries its own copy of the row and of the store pointer, so it leans on no local of
  // this coroutine.
  auto step = [coffer = *row, store = st.store] { return coffer_entries_step(coffer, *store); };
  auto entries = words::step_words(co_await state::blocking(std::move(step)));
  if (!entries) co_return inv.reject(entries.error());

  Json sharing;
  {
    // The lock covers just the building of this JSON, with no wait inside the block.
    auto map = co_await st.sharing.lock();
    sharing = sharing_view_json(*map, *id);
  }
  const auto problem = problems::problem_for(inv.app().state<problems::Problems>(), *id);

  // The order of these assignments shows in the output, and the view test compares it key by key.
  Json view = Json::object();
  view["name"] = row->name;
  Json list = Json::array();
  for (const CofferEntryView& e : entries->entries) list.push_back(entry_json(e));
  view["entries"] = std::move(list);
  view["sharing"] = std::move(sharing);
  view["own_folder"] = own_folder;
  view["folder_there"] = entries->folder_there;
  view["folder"] = std::move(folder);
  view["problem"] = problems::ser_problem(problem);
  inv.resolve(std::move(view));
}

asio::awaitable<void> remove_entry(Invocation inv) {
  auto args = coffer_and_name(inv);
  if (!args) co_return inv.reject(args.error());
  auto& [id, name] = *args;
  AppState& st = inv.app().state<AppState>();
  // name is moved into the step and must not be read after this; id is copied because the notice
  // below still needs it.
  auto step = [name = std::move(name), store = st.store, coffer_id = id](OwnedCoffer&) {
    return remove_entry_step(name, *store, coffer_id);
  };
  auto removed = co_await state::with_owned_coffer(st, id, std::move(step));
  if (!removed) co_return inv.reject(words::map_err_to_words(std::move(removed.error())));
  // Comes after the store has dropped the entry, so a serving that reads the list on this notice
  // no longer finds it. A coffer that is not running is passed over.
  co_await busy::notify_coffer_task(st, id);
  inv.app().emit("coffer-changed", nullptr);
  inv.resolve(nullptr);
}

// Opens the folder above the entry: for /docs/Top that is /docs, while an entry that is the root
// itself has no folder above it and is opened directly.
asio::awaitable<void> show_entry(Invocation inv) {
  auto args = coffer_and_name(inv);
  if (!args) co_return inv.reject(args.error());
  auto& [id, name] = *args;
  AppState& st = inv.app().state<AppState>();
  auto step = [name = std::move(name), store = st.store, coffer_id = id](OwnedCoffer&) {
    return find_entry_path(name, *store, coffer_id);
  };
  auto path = co_await state::with_owned_coffer(st, id, std::move(step));
  if (!path) co_return inv.reject(words::map_err_to_words(std::move(path.error())));
  // The opener here cannot select an item: the folder that holds it is opened.
  const fs::path holder = path->has_relative_path() ? path->parent_path() : *path;
  if (auto shown = inv.app().opener().open_path(holder); !shown) {
    // The opener's own error goes to the log; the window gets the fixed sentence.
    LOG_WARN(log_target, "the file manager did not show an entry", {{"error", shown.error()}});
    co_return inv.reject(std::string(kNotShown));
  }
  inv.resolve(nullptr);
}

}  // namespace

// Looks the entry up before removing it, so that an unknown name and the top folder are refused in
// this view's own words and the store is left unchanged.
std::expected<void, AppError> remove_entry_step(const std::string& name, StateStore& store,
                                                const lumbrel_core::CofferId& coffer_id) {
  auto entry = find_linked(name, store, coffer_id, kNotTakenOutHere);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The store refuses it too, but in words that blame the records.
  if (entry->at_top) return std::unexpected(AppError::msg(std::string(kTopNotTakenOut)));
  if (auto removed = store.remove_linked_entry(coffer_id, name); !removed) {
    return std::unexpected(AppError(std::move(removed.error())));
  }
  return {};
}

std::expected<fs::path, AppError> find_entry_path(const std::string& name, StateStore& store,
                                                  const lumbrel_core::CofferId& coffer_id) {
  auto entry = find_linked(name, store, coffer_id, kNotThereAnyMore);
  if (!entry) return std::unexpected(std::move(entry.error()));
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as not there. Other
  // failures, such as a folder that may not be searched, end in the same sentence.
  if (::stat(entry->path.c_str(), &st) != 0) return std::unexpected(AppError::msg(std::string(kNotThereAnyMore)));
  return entry->path;
}

void add_coffer_commands(commands::CommandTable& table) {
  table.add(commands::task_command("coffer", coffer_view));
  table.add(commands::task_command("remove_entry", remove_entry));
  table.add(commands::task_command("show_entry", show_entry));
}

}  // namespace lumbrel_app::coffer_commands

// The stop and quit confirmations: what they show (`confirm_view`) and the
// stop confirmation's two answers (`stop_sharing`, `start_sharing_again`).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/coffer_arg.hpp"
#include "app/desktop/blocking_answer.hpp"
#include "app/desktop/dialog_commands.hpp"
#include "app/sharing/sharing.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/download/paths/paths.hpp"

namespace lumbrel_app::desktop {

namespace {

using commands::Invocation;
using lumbrel_core::base::CofferId;
using platform::shell::Json;

Json names_json(const std::vector<std::string>& names) {
  // Starts as an array so that a list without names is written as [] and not as null.
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return list;
}

// One shape for both confirmations. With a coffer id the first three fields are filled and the
// rest keep their defaults; without one the name stays empty and the lists are filled. The JSON
// carries the same keys either way.
struct ConfirmView {
  bool sharing = false;
  std::uint64_t readers = 0;
  std::optional<std::string> name;
  std::vector<std::string> shared;
  std::vector<std::string> downloading;
  std::vector<std::string> receiving;
  bool following = false;

  Json to_json() const {
    Json view = Json::object();
    view["sharing"] = sharing;
    view["readers"] = readers;
    view["name"] = name ? Json(*name) : Json(nullptr);
    view["shared"] = names_json(shared);
    view["downloading"] = names_json(downloading);
    view["receiving"] = names_json(receiving);
    view["following"] = following;
    return view;
  }
};

// The shown names of the received coffers among `ids`, in the store's order.
std::expected<std::vector<std::string>, error::AppError> receiving_names(state::StateStore& store,
                                                                          const std::vector<CofferId>& ids) {
  // Walking the store's rows, not the ids, is what gives the store's order; an id without a row is
  // dropped silently.
  auto joined = store.list_joined_coffers();
  if (!joined) return std::unexpected(error::AppError(joined.error()));
  std::vector<std::string> names;
  for (const auto& c : *joined) {
    if (std::ranges::find(ids, c.coffer_id) != ids.end()) {
      names.push_back(lumbrel_core::download::paths::coffer_display_name(c.name, c.coffer_id));
    }
  }
  return names;
}

// A coffer id asks about that coffer, no id about everything quitting would interrupt. The owned
// coffers are read before the sharing lock is taken, so the map is not held during that read.
asio::awaitable<void> confirm_view(Invocation inv) {
  auto app = inv.app();
  auto& st = app.state<state::AppState>();
  auto owned = co_await state::load_owned_coffers(st);
  if (!owned) {
    inv.reject(words::map_err_to_words(owned.error()));
    co_return;
  }
  auto coffer_id = commands::optional_coffer_id(inv);
  if (!coffer_id) {
    inv.reject(coffer_id.error());
    co_return;
  }
  ConfirmView view;
  {
    // The lock ends with this block, before the received coffers are read on the pool.
    auto map = co_await st.sharing.lock();
    if (*coffer_id) {
      const auto& id = **coffer_id;
      view.sharing = sharing::sharing_on(*map, id);
      view.readers = sharing::readers_now(*map, id);
      for (const auto& c : *owned) {
        // An id that is not owned is no error here: the name stays empty and the page gets null.
        if (c.coffer_id == id) view.name = c.name;
      }
    } else {
      // The totals come from the map, the name lists below from the owned rows. Readers of 2, 0
      // and 1 add up to 3, while the lists keep the store's order.
      for (const auto& [id, entry] : *map) {
        view.sharing = view.sharing || sharing::sharing_on(*map, id);
        view.readers += sharing::readers_now(*map, id);
      }
      for (const auto& c : *owned) {
        if (sharing::sharing_on(*map, c.coffer_id)) view.shared.push_back(c.name);
        if (sharing::readers_now(*map, c.coffer_id) != 0) view.downloading.push_back(c.name);
      }
    }
  }
  if (!*coffer_id) {
    const auto& receivers = app.state<state::Receivers>();
    view.following = receivers.following();
    // The ids are taken now, and the store is captured by value, so the work on the pool does not
    // reach back into this coroutine.
    auto work = [store = st.store, ids = receivers.coffers_receiving_now()] { return receiving_names(*store, ids); };
    auto names = co_await blocking_or_reject(inv, std::move(work));
    // The rejection was already sent, and an invocation is answered once.
    if (!names) co_return;
    view.receiving = std::move(*names);
  }
  inv.resolve(view.to_json());
}

// Stores the wish first: if that fails, the command is rejected with the map and the running
// sharing untouched.
asio::awaitable<void> stop_sharing(Invocation inv) {
  auto coffer_id = commands::required_coffer_id(inv);
  if (!coffer_id) {
    inv.reject(coffer_id.error());
    co_return;
  }
  auto app = inv.app();
  auto& st = app.state<state::AppState>();
  auto wanted = co_await state::set_sharing_wanted(st, *coffer_id, false);
  if (!wanted) {
    inv.reject(words::map_err_to_words(wanted.error()));
    co_return;
  }
  // Carries the sharing out of the locked block, so that it can be stopped without holding the
  // lock and outlives the erased entry.
  std::shared_ptr<state::RunningSharing> running;
  {
    auto map = co_await st.sharing.lock();
    auto it = map->find(*coffer_id);
    // A Busy entry stays in the map; the wish is still stored as off for it.
    if (it != map->end() && !std::holds_alternative<state::Busy>(it->second)) {
      if (auto* r = std::get_if<state::Running>(&it->second)) running = r->sharing;
      // No entry reads as off; a start still under way sees it gone and
      // stops what it started.
      map->erase(it);
    }
  }
  if (running) co_await running->stop();
  // Reached even when nothing was running, since the stored wish has changed too.
  co_await st.seams.desktop->refresh_tray(app);
  app.emit("sharing-changed", nullptr);
  inv.resolve(nullptr);
}

// Stores the wish, launches the start without waiting for it and answers. A rejection therefore
// means a bad id or a wish that could not be stored, not a start that failed.
asio::awaitable<void> start_sharing_again(Invocation inv) {
  auto coffer_id = commands::required_coffer_id(inv);
  if (!coffer_id) {
    inv.reject(coffer_id.error());
    co_return;
  }
  auto app = inv.app();
  auto wanted = co_await state::set_sharing_wanted(app.state<state::AppState>(), *coffer_id, true);
  if (!wanted) {
    inv.reject(words::map_err_to_words(wanted.error()));
    co_return;
  }
  // The start tells the window and the tray itself; its failure shows there.
  sharing::spawn_start_sharing_coffer(app, *coffer_id);
  inv.resolve(nullptr);
}

}  // namespace

void add_confirm_commands(commands::CommandTable& table) {
  table.add(commands::task_command("confirm_view", confirm_view));
  table.add(commands::task_command("stop_sharing", stop_sharing));
  table.add(commands::task_command("start_sharing_again", start_sharing_again));
}

}  // namespace lumbrel_app::desktop

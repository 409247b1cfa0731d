/*
 * Puts a busy mark in a coffer's place in the sharing map, takes it out again, and passes change
 * notices on to a running serving. Marking swaps the entry under the lock and stops the displaced
 * serving after releasing it. Clearing erases the entry first, then reads the coffer's row to
 * decide on a restart. A successful mark stays until it is cleared, so a caller has to pair the
 * two.
 */
#include "app/busy/busy.hpp"

#include <memory>
#include <optional>

#include "app/sharing/sharing.hpp"

namespace lumbrel_app::busy {

using state::AppState;

asio::awaitable<std::expected<void, std::string>> mark_busy_and_stop_serving(AppHandle app, CofferId coffer_id,
                                                                             std::string_view doing) {
  AppState& st = app.state<AppState>();
  std::shared_ptr<state::RunningSharing> displaced;
  {
    auto map = co_await st.sharing.lock();
    auto it = map->find(coffer_id);
    if (it != map->end()) {
      if (std::holds_alternative<state::Busy>(it->second)) co_return std::unexpected(std::string(kBusy));
      if (std::holds_alternative<state::Starting>(it->second)) co_return std::unexpected(std::string(kStillStarting));
      // This copy keeps the serving alive once its entry is overwritten below; a failed start
      // holds no serving and is simply replaced.
      if (auto* running = std::get_if<state::Running>(&it->second)) displaced = running->sharing;
    }
    // The mark is in place before serving stops, so nothing starts it anew.
    (*map)[coffer_id] = state::Busy{std::string(doing)};
  }
  if (displaced) co_await displaced->stop();
  app.emit("sharing-changed", nullptr);
  co_await st.seams.desktop->refresh_tray(app);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> clear_busy_mark(AppHandle app, CofferId coffer_id) {
  AppState& st = app.state<AppState>();
  {
    auto map = co_await st.sharing.lock();
    map->erase(coffer_id);
  }
  auto row = co_await state::with_owned_coffer(st, coffer_id);
  // A row that is gone or cannot be read leaves the coffer unshared.
  if (row && row->sharing_wanted) sharing::spawn_start_sharing_coffer(app, coffer_id);
}

asio::awaitable<void> notify_coffer_task(AppState& st, CofferId coffer_id) {
  auto map = co_await st.sharing.lock();
  auto it = map->find(coffer_id);
  if (it == map->end()) co_return;
  // Runs with the map still locked, so no busy mark can displace the entry between look-up and
  // notice.
  if (auto* running = std::get_if<state::Running>(&it->second)) running->sharing->notify();
}

}  // namespace lumbrel_app::busy

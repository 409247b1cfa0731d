/*
 * Turns the stored coffers, the sharing map and the receivers' progress into menu rows and an icon
 * state, and installs both in the tray. A full refresh builds the owned rows under the sharing
 * map's lock, reads the received and waiting ones on the pool after letting go of it, and touches
 * the tray only once both reads have succeeded. The polling loop asks for a full refresh when an
 * owned coffer's mounted state flips; the lighter path recounts readers and swaps the picture
 * alone.
 */
#include "app/tray/refresh.hpp"

#include <limits>
#include <map>
#include <vector>

#include "app/desktop/login_entry.hpp"
#include "app/startup/waiting.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::tray {

namespace {

constexpr std::string_view refresh_target = "lumbrel_app::refresh";
constexpr std::string_view native_target = "lumbrel_app::tray::native";

// Built on first use and shared by the whole process. The int is never read; only holding the
// guard counts.
platform::runtime::Mutex<int>& tray_lock() {
  static platform::runtime::Mutex<int> lock;
  return lock;
}

// Entries in a state other than Running add nothing: two running coffers with 1 and 2 readers
// beside one that is Starting give 3. The caller must hold the sharing map's lock.
std::uint64_t readers_of_all(const state::SharingMap& map) {
  std::uint64_t sum = 0;
  for (const auto& [id, entry] : map) {
    if (const auto* r = std::get_if<state::Running>(&entry)) sum += r->sharing->activity().readers;
  }
  return sum;
}

struct ReceivedLists {
  std::vector<std::pair<CofferId, std::string>> received;
  std::vector<CofferId> waiting;
  bool start_at_login = false;
};

// Blocks on the store, so it is run on the pool. An error from either list discards both, which
// keeps a half-read menu from being shown.
std::expected<ReceivedLists, error::AppError> read_received(state::StateStore& store) {
  ReceivedLists lists;
  auto joined = store.list_joined_coffers();
  if (!joined) return std::unexpected(error::AppError(joined.error()));
  for (const auto& c : *joined) {
    if (c.kind != lumbrel_core::store::CofferKind::App) continue;
    lists.received.emplace_back(c.coffer_id, lumbrel_core::download::paths::coffer_display_name(c.name, c.coffer_id));
  }
  auto waiting = store.list_waiting_links();
  if (!waiting) return std::unexpected(error::AppError(waiting.error()));
  for (const auto& w : *waiting) lists.waiting.push_back(w.coffer_id);
  lists.start_at_login = desktop::login_entry_present(store);
  return lists;
}

}  // namespace

// The checks must rule out every alternative but Running before the last std::get, which throws on
// a mismatch. A new alternative of the entry needs its own branch above it.
std::string owned_status(const state::SharingEntry* entry) {
  if (!entry) return "\u23F8 Stopped by you";
  if (std::holds_alternative<state::Starting>(*entry)) return "Getting it ready\u2026";
  if (const auto* busy = std::get_if<state::Busy>(entry)) return busy->what;
  if (std::holds_alternative<state::FailedToStart>(*entry)) return "\u2715 Stopped: needs you";
  const auto readers = std::get<state::Running>(*entry).sharing->activity().readers;
  if (readers == 0) return "Nobody is getting it right now";
  if (readers == 1) return "\u2191 Someone is getting it";
  return "\u2191 " + std::to_string(readers) + " people are getting it";
}

std::string received_status(const state::ReceivedProgress& p) {
  if (p.state == "paused") return "\u23F8 Paused";
  if (p.state == "waiting") return "! Waiting";
  if (p.state == "stopped") return "\u2715 Stopped: needs you";
  if (p.state == "up_to_date") return "\u2713 All here";
  if (p.state == "getting_more") return "\u2713 All here so far";
  if (p.state == "downloading") {
    if (p.total == 0) return "\u2193 Downloading\u2026";
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Division rounds down, so 1 of 3 gives 100 / 3 = 33. Past max / 100 the product would wrap
    // round, so it is pinned to max instead.
    const std::uint64_t scaled = p.done > max / 100 ? max : p.done * 100;
    return "\u2193 Downloading " + std::to_string(scaled / p.total) + "%";
  }
  return "Getting ready\u2026";
}

asio::awaitable<void> refresh_tray(AppHandle app) {
  // Kept until the coroutine ends, across each suspension, so a slow refresh cannot put older rows
  // over those of a newer one.
  auto held = co_await tray_lock().lock();
  auto& st = app.state<state::AppState>();
  auto owned = co_await state::load_owned_coffers(st);
  if (!owned) {
    LOG_WARN(refresh_target, "the tray stays as it was", {{"error", owned.error().full_text()}});
    co_return;
  }
  std::vector<TrayRow> rows;
  bool active = false;
  {
    // Rows and `active` come from one hold of the map, so they describe the same moment. The block
    // ends the hold before the store is read.
    auto map = co_await st.sharing.lock();
    for (const auto& c : *owned) {
      rows.push_back({Sending{c.coffer_id}, c.name, owned_status(state::sharing_entry(*map, c.coffer_id))});
    }
    active = readers_of_all(*map) > 0;
  }
  auto work = [store = st.store] { return read_received(*store); };
  // `flatten` leaves one result to test, whether the pool job or the store failed.
  auto lists = state::flatten(co_await state::blocking(std::move(work)));
  if (!lists) {
    LOG_WARN(refresh_target, "the tray stays as it was", {{"error", lists.error().full_text()}});
    co_return;
  }
  const auto& received = app.state<state::Receivers>();
  for (const auto& [id, name] : lists->received) {
    rows.push_back({Received{id}, name, received_status(received.progress_of(id))});
  }
  for (const auto& id : lists->waiting) {
    rows.push_back(
        {Received{id}, lumbrel_core::download::paths::coffer_display_name(std::nullopt, id), std::string(waiting_link_status)});
  }
  auto& shown = app.tray();
  if (shown.has(icon_id)) {
    // A menu that cannot be installed leaves the one the icon has.
    if (auto r = shown.set_menu(icon_id, build_tray_menu(rows, lists->start_at_login)); !r) {
      LOG_WARN(native_target, "the tray menu stays as it was", {{"error", r.error()}});
    }
  }
  set_tray_icon(app, active);
}

asio::awaitable<bool> anyone_reading(AppHandle app) {
  auto map = co_await app.state<state::AppState>().sharing.lock();
  co_return readers_of_all(*map) > 0;
}

asio::awaitable<void> show_tray_activity(AppHandle app) { set_tray_icon(app, co_await anyone_reading(app)); }

asio::awaitable<void> refresh_loop(AppHandle app, std::chrono::milliseconds period) {
  // Last mounted state seen for each coffer; local to this coroutine, so it needs no lock.
  std::map<CofferId, bool> mounted;
  auto& st = app.state<state::AppState>();
  for (;;) {
    co_await platform::runtime::sleep(period);
    // What waited (a removal whose lock another program held, a forget) is
    // tried again on every pass, so it is done without a restart.
    co_await startup::finish_waiting_work(app);
    auto owned = co_await state::load_owned_coffers(st);
    // The remembered states survive a failed load, so a flip in the meantime is still noticed on
    // the next good pass.
    if (!owned) continue;
    bool changed = false;
    for (const auto& c : *owned) {
      auto look = [desktop = st.seams.desktop, folder = c.root_path] { return !desktop->read_drive_marker(folder).empty(); };
      auto now = co_await state::blocking(std::move(look));
      // A look that could not be run counts as not mounted.
      const bool is_mounted = now && *now;
      auto it = mounted.find(c.coffer_id);
      // The first sighting is only recorded: a coffer already mounted when the loop starts
      // announces nothing.
      if (it == mounted.end()) {
        mounted.emplace(c.coffer_id, is_mounted);
        continue;
      }
      if (it->second == is_mounted) continue;
      it->second = is_mounted;
      changed = true;
    }
    // Several flips in one pass share one event and one refresh.
    if (changed) {
      app.emit("mount-changed", nullptr);
      co_await refresh_tray(app);
    }
  }
}

}  // namespace lumbrel_app::tray

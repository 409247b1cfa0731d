/*
 * Moves a coffer's entry in the sharing map through its states as its serving starts and ends. A
 * start claims the entry, serves without the lock, and then publishes the result if its claim
 * still stands. Stopping empties the map first, which also withdraws the claim of a start still
 * under way. The two small queries at the end read a map that the caller has already locked.
 */
#include "app/sharing/sharing.hpp"

#include <vector>

#include "app/words/words.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_app::sharing {

namespace {
constexpr std::string_view log_target = "lumbrel_app::sharing";
}

using state::AppState;
using state::FailedToStart;
using state::Running;
using state::Starting;

asio::awaitable<void> start_sharing_coffer(AppHandle app, CofferId coffer_id) {
  AppState& st = app.state<AppState>();
  {
    auto map = co_await st.sharing.lock();
    auto it = map->find(coffer_id);
    // Only a missing or failed entry lets a start go on, so a busy coffer is left alone too. The
    // check and the claim share one lock, so two starts cannot both pass.
    if (it != map->end() && !std::holds_alternative<FailedToStart>(it->second)) co_return;
    (*map)[coffer_id] = Starting{};
  }
  app.emit("sharing-changed", nullptr);
  co_await st.seams.desktop->refresh_tray(app);

  // This can take long and runs unlocked, so the entry must be looked up again afterwards; the
  // earlier iterator may no longer be valid.
  auto served = co_await st.seams.serving->serve_coffer(app, st.data_dir, st.store, coffer_id);

  bool still_starting = false;
  {
    auto map = co_await st.sharing.lock();
    auto it = map->find(coffer_id);
    still_starting = it != map->end() && std::holds_alternative<Starting>(it->second);
    if (still_starting) {
      if (served) {
        it->second = Running{*served};
      } else {
        // The log gets the full error, the entry the words meant for the window.
        LOG_WARN(log_target, "sharing did not start", {{"error", served.error().full_text()}});
        it->second = FailedToStart{words::error_to_words(served.error())};
      }
    }
  }
  if (!still_starting) {
    // A stop or a change won meanwhile: nothing serves what the map does not
    // show as running.
    if (served) co_await (*served)->stop();
    // Returns without a tray refresh or a second event, as this start changed nothing in the map
    // since its first ones.
    co_return;
  }
  co_await st.seams.desktop->refresh_tray(app);
  app.emit("sharing-changed", nullptr);
}

void spawn_start_sharing_coffer(const AppHandle& app, const CofferId& coffer_id) {
  // Nobody waits for the task; the coroutine takes its parameters by value and so does not depend
  // on the caller's references.
  app.runtime().spawn(start_sharing_coffer(app, coffer_id)).detach();
}

namespace {
// Taking the pointer by value lets the task keep the sharing alive after the map it came from is
// gone.
asio::awaitable<void> stop_one(std::shared_ptr<state::RunningSharing> sharing) { co_await sharing->stop(); }
}  // namespace

asio::awaitable<void> stop_all_sharing(AppState& app, std::chrono::milliseconds limit) {
  state::SharingMap taken;
  {
    auto map = co_await app.sharing.lock();
    // Swapping under the lock leaves an empty map at once, while the entries are stopped from the
    // local copy.
    taken.swap(*map);
  }
  // One deadline serves all the stops: with a limit of 12 seconds, three hanging coffers cost 12
  // seconds and not 36.
  const auto deadline = platform::runtime::Clock::now() + limit;
  const auto runtime = platform::runtime::Handle::of(co_await asio::this_coro::executor);
  std::vector<platform::runtime::JoinHandle<void>> stops;
  for (auto& [id, entry] : taken) {
    if (auto* r = std::get_if<Running>(&entry)) stops.push_back(runtime.spawn(stop_one(r->sharing)));
  }
  for (auto& h : stops) {
    auto r = co_await platform::runtime::select(platform::runtime::on_join(h), platform::runtime::on_deadline(deadline));
    // Index 1 is the deadline. Once it has passed, waiting for the remaining handles is pointless,
    // though their stops were already spawned.
    if (r.index() == 1) break;
  }
  // What did not stop in time is left running until the process ends.
  for (auto& h : stops) h.detach();
}

std::uint64_t readers_now(const state::SharingMap& map, const CofferId& coffer_id) {
  auto it = map.find(coffer_id);
  if (it == map.end()) return 0;
  const auto* r = std::get_if<Running>(&it->second);
  return r ? r->sharing->activity().readers : 0;
}

bool sharing_on(const state::SharingMap& map, const CofferId& coffer_id) {
  auto it = map.find(coffer_id);
  // Busy and failed entries count as off, just like a missing one.
  return it != map.end() && (std::holds_alternative<Starting>(it->second) || std::holds_alternative<Running>(it->second));
}

}  // namespace lumbrel_app::sharing

/*
 * Waits on the local-network watch and writes the seen step to the database, either directly or
 * through `state::blocking`.
 */
#include "app/local_network/local_network.hpp"

#include "platform/log/log.hpp"

namespace lumbrel_app::local_network {

namespace {
constexpr std::string_view log_target = "lumbrel_app::local_network";
}

asio::awaitable<void> wait_local_network_step(const state::AppState& app) {
  auto rx = app.local_network.subscribe();
  for (;;) {
    // Read before waiting, so a watch that is already true returns without waiting for a change.
    if (*rx.borrow_and_update()) co_return;
    bool changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

void remember_local_network_step_blocking(const state::AppState& app) {
  if (!app.network_step_seen.load()) return;
  if (auto r = app.store->set_local_network_explained(); !r) {
    LOG_WARN(log_target, "the Local Network step could not be remembered", {{"error", r.error()}});
  }
}

asio::awaitable<void> remember_local_network_step(const state::AppState& app) {
  if (!app.network_step_seen.load()) co_return;
  // `app` is captured by reference and must outlive the blocking run, which this coroutine awaits.
  auto work = [&app] { remember_local_network_step_blocking(app); };
  (void)co_await state::blocking(std::move(work));
}

}  // namespace lumbrel_app::local_network

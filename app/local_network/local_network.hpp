// The local-network step: the wait every network user passes before it
// opens an endpoint, and remembering that the step was explained. On this
// system the watch holds true from the start, so the wait returns at once.
#pragma once

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace lumbrel_app::local_network {

// Returns once the local-network watch holds true (or its sender is gone).
asio::awaitable<void> wait_local_network_step(const state::AppState& app);

// Records the step in the database when it was seen; a failure is logged.
// The write runs on the pool for blocking work, never on a worker.
asio::awaitable<void> remember_local_network_step(const state::AppState& app);
// The same, for callers already on the pool for blocking work.
void remember_local_network_step_blocking(const state::AppState& app);

}  // namespace lumbrel_app::local_network

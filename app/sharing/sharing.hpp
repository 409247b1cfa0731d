// Starting and stopping the serving of owned coffers, kept in step with the
// sharing map of AppState.
//
// A start puts the entry "starting" first, so that a second start of the
// same coffer does nothing; after serving started it looks again, so that a
// stop or a busy mark that came in between wins (the fresh serving is then
// stopped again). Stopping all takes the whole map out under the lock, stops
// the running coffers side by side and waits at most `stop_limit`: what
// outlives it is abandoned (its locks end with the process).
//
// Threading: asynchronous; the sharing lock is held only around the map,
// never across serving, stopping or the tray.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace lumbrel_app::sharing {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

inline constexpr std::chrono::milliseconds stop_limit{12'000};

asio::awaitable<void> start_sharing_coffer(AppHandle app, CofferId coffer_id);
void spawn_start_sharing_coffer(const AppHandle& app, const CofferId& coffer_id);
asio::awaitable<void> stop_all_sharing(state::AppState& app, std::chrono::milliseconds limit = stop_limit);

// The readers getting the coffer now: 0 unless its entry is running. The
// caller holds the sharing lock.
std::uint64_t readers_now(const state::SharingMap& map, const CofferId& coffer_id);
// Whether the coffer's sharing is on: its entry is starting or running.
bool sharing_on(const state::SharingMap& map, const CofferId& coffer_id);

}  // namespace lumbrel_app::sharing

// Busy marks in the sharing map: while a coffer is removed or gets a new link
// or name, nothing else serves, starts or changes it.
//
// Threading: asynchronous; the sharing lock is held only for one look-up and
// one change, never while serving stops, the pool works or the tray refreshes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace lumbrel_app::busy {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

inline constexpr std::string_view kBusy = "the coffer is busy; try again in a moment";
inline constexpr std::string_view kStillStarting = "the coffer is still getting ready to share; try again in a moment";
// The doing texts of the commands that take a coffer away or change its link.
inline constexpr std::string_view kRemoving = "Removing\u2026";
inline constexpr std::string_view kChangingLink = "Changing the sharing link\u2026";

// Puts the busy mark with `doing` in the coffer's place and stops the serving
// it displaced; refuses (with the sentence for the window) when the coffer is
// busy already or its sharing is still starting.
asio::awaitable<std::expected<void, std::string>> mark_busy_and_stop_serving(AppHandle app, CofferId coffer_id,
                                                                             std::string_view doing);
// Takes the coffer's entry out and, when its row is still there with sharing
// wanted, starts sharing it again in the background.
asio::awaitable<void> clear_busy_mark(AppHandle app, CofferId coffer_id);
// Tells a running coffer's serving that its linked entries changed.
asio::awaitable<void> notify_coffer_task(state::AppState& st, CofferId coffer_id);

}  // namespace lumbrel_app::busy

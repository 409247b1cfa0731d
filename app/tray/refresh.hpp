// Keeping the tray true: the status line of every coffer, the check mark of
// start at login and the picture (`refresh_tray`), the picture alone for the serving side's activity (`show_tray_activity`), and the
// loop that watches the drive letters of the owned coffers.
//
// Threading: asynchronous; refreshes never interleave (one process-wide
// lock, taken before the sharing map's); file, process and database work
// runs on the pool.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "app/tray/tray.hpp"

namespace lumbrel_app::tray {

// The line of an owned coffer with `entry` (none: stopped by the user).
std::string owned_status(const state::SharingEntry* entry);
std::string received_status(const state::ReceivedProgress& progress);
inline constexpr std::string_view waiting_link_status = "\u2026 Waiting for the sender";

asio::awaitable<void> refresh_tray(AppHandle app);
asio::awaitable<void> show_tray_activity(AppHandle app);
// Whether somebody is getting one of the owned coffers now.
asio::awaitable<bool> anyone_reading(AppHandle app);
// Every `period`: the work that waited (`finish_waiting_work`), then whether
// a drive letter came or went for an owned coffer; on a change
// "mount-changed" and a refresh. Never ends.
asio::awaitable<void> refresh_loop(AppHandle app, std::chrono::milliseconds period = std::chrono::seconds(3));

}  // namespace lumbrel_app::tray

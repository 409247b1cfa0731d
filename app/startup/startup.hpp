// The start-up task: once per run it lets the desktop upkeep finish what
// earlier runs left, mounts the owned coffers with folders of their own,
// finishes waiting work, starts serving the coffers whose sharing is wanted,
// clears copies cut short, and starts every received coffer and waiting link.
//
// Threading: a task on the runtime; every file-system, database and secret
// store step is one closure on the pool for blocking work.
#pragma once

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace lumbrel_app::startup {

using platform::shell::AppHandle;

asio::awaitable<void> start_sharing_and_receiving(AppHandle app);
void spawn_start_sharing_and_receiving(const AppHandle& app);

// The last step: registers and starts every received coffer and waiting link.
asio::awaitable<void> start_received_at_start(AppHandle app);

// Removes every entry of `folder` whose name begins with ".lumbrel-copying-"
// (a folder with its contents, anything else as one entry); failures are
// ignored.
void remove_cut_short_copies(const std::filesystem::path& folder);

// Removes entries named ".lumbrel-copying-*" from the own folders that carry
// their drive marker.
std::expected<void, state::AppError> clear_cut_short_copies(lumbrel_core::store::StateStore& store);

}  // namespace lumbrel_app::startup

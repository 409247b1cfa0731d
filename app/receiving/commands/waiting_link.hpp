// Recording a link whose sender is away as a waiting link: its saved link,
// its row and its held download lock, or nothing at all.
//
// Both functions block (database, secret store, lock files): run them on
// the pool for blocking work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "app/error/app_error.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving::commands {

inline constexpr std::string_view lock_held_try_again =
    "Another Lumbrel program on this computer is getting this coffer right now. Close it, then try again.";
inline constexpr std::string_view received_with_command_line =
    "This coffer was received here with the command line before. Look at it again when the sender's computer is "
    "on.";

// The coffer's download lock; when another holder has it, one more try
// 50 ms later. An I/O error is not tried again.
std::expected<lumbrel_core::locks::LockFileGuard, lumbrel_core::errors::LockError> take_download_lock_twice(
    const std::filesystem::path& data_dir, const lumbrel_core::base::CofferId& coffer_id);

// Checks the coffer, takes its download lock, sets the device up, keeps the
// link and inserts the waiting link's row; answers the held lock. On any
// failure nothing of it is left (a device record made on the way stays).
std::expected<lumbrel_core::locks::LockFileGuard, error::AppError> record_waiting_link(
    const std::filesystem::path& data_dir, lumbrel_core::store::StateStore& store,
    const lumbrel_core::ticket::Ticket& ticket, std::uint64_t added_at_ms);

}  // namespace lumbrel_app::receiving::commands

// The commands that list owned coffers and change one as a whole: "coffers",
// "rename", "remove" and "new_link". A change marks the coffer busy (its
// serving stops, no other change starts), runs its file, key and database
// work in blocking steps under the coffer's share lock, then clears the mark
// and tells the window.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/table.hpp"
#include "app/error/app_error.hpp"
#include "app/state/app_state.hpp"

namespace lumbrel_app::coffer_life_commands {

using error::AppError;
using lumbrel_core::store::OwnedCoffer;
using lumbrel_core::store::StateStore;

// The blocking steps of rename.
std::expected<std::optional<std::string>, AppError> rename_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                                const std::filesystem::path& data_folder,
                                                                const std::string& typed, StateStore& store);
std::expected<void, AppError> move_into_lumbrel_folder_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                            const std::filesystem::path& data_folder,
                                                            StateStore& store);
// Moves the coffer whose own folder is the Lumbrel folder itself, if there is
// one, into a folder of its own there; the failure's words. When the moved
// coffer is `renamed`, its busy mark stays, now saying "Renaming…", and the
// answer is true: the rename goes on under it, so sharing starts again only
// once, after the rename.
asio::awaitable<std::expected<bool, std::string>> move_into_lumbrel_folder(platform::shell::AppHandle app,
                                                                          lumbrel_core::CofferId renamed);

// The blocking steps of remove and new_link.
// `removing_here` is AppState's, held while the coffer's share lock is.
std::expected<void, AppError> remove_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                          const std::filesystem::path& data_folder, StateStore& store,
                                          std::mutex& removing_here);
std::expected<OwnedCoffer, AppError> new_link_step(const OwnedCoffer& coffer, const std::filesystem::path& data_folder,
                                                   StateStore& store);
std::expected<void, AppError> new_link_drive_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                  const lumbrel_core::CofferId& old_id);

void add_coffer_life_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::coffer_life_commands

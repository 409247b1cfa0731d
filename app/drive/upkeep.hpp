// What earlier runs may have left behind, tidied once at every start after
// the coffers were mounted and started: the batch folders of previews no one
// uses, pane entries whose coffers are gone and a sidebar out of step with
// them, a key store that cannot be relied on, coffer folders whose move into
// the Lumbrel folder was cut short, and the changes that
// `finish_interrupted_changes` completes.
//
// Blocking (runs on the pool); thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"

namespace lumbrel_app::drive {

// Deletes the batch folders in "previews" whose lock it can take.
void clear_unused_previews(const std::filesystem::path& data_dir);
// Removes the pane list's entries of coffers that are not owned any more,
// and the list's values that are not entries of ours.
void clean_pane_list(const std::vector<lumbrel_core::store::OwnedCoffer>& owned);
// Brings the file manager's sidebar in step with the pane entries; a
// failure is logged (the next pane change tries again).
void sync_sidebar_at_start();
// The folder name a coffer's folder gets in the Lumbrel folder.
std::string coffer_folder_name(std::string_view name);
// The folder joined with `name`, or its first form "stem (n).ext" that is free.
std::filesystem::path first_free_place(const std::filesystem::path& folder, const std::string& name);
// Finds a coffer's folder that moved into the Lumbrel folder (or stayed in
// its staging place) and stores where it is now.
std::expected<void, state::AppError> find_moved_folders(state::StateStore& store,
                                                        const std::vector<lumbrel_core::store::OwnedCoffer>& owned);

// The whole upkeep; the sentences of changes still unfinished.
std::expected<std::vector<std::string>, state::AppError> start_up_upkeep(state::AppState& app,
                                                                         state::Receivers& receivers);

}  // namespace lumbrel_app::drive

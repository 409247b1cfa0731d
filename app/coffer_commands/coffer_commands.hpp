// The commands of one owned coffer's view: "coffer" (the view),
// "remove_entry" (stop sending one linked entry) and "show_entry" (show
// where an entry lies in the file manager). The user's files are never
// touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/table.hpp"
#include "app/error/app_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_app::coffer_commands {

inline constexpr std::string_view kNotTakenOutHere = "Only what is sent from where it is can be taken out here.";
inline constexpr std::string_view kTopNotTakenOut = "The folder at a coffer's top is not taken out.";
inline constexpr std::string_view kNotThereAnyMore =
    "It is not there any more (moved or deleted, or its disk is unplugged).";
inline constexpr std::string_view kNotShown = "It could not be shown in the file manager.";

// Blocking. Entry names are compared byte for byte.
std::expected<void, error::AppError> remove_entry_step(const std::string& name, lumbrel_core::store::StateStore& store,
                                                       const lumbrel_core::CofferId& coffer_id);
std::expected<std::filesystem::path, error::AppError> find_entry_path(const std::string& name,
                                                                      lumbrel_core::store::StateStore& store,
                                                                      const lumbrel_core::CofferId& coffer_id);

void add_coffer_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::coffer_commands

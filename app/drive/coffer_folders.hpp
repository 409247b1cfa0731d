// A coffer's own folder given a new name (its drive letter and pane entry
// going along), and a folder moved into a target folder. The callers hold
// the coffer's lock files and store the new path themselves.
//
// Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_app::drive {

inline constexpr std::string_view staging_folder_name = ".Lumbrel-moving";

struct RenameResult {
  std::filesystem::path path;
  // The words of what failed after the folder got its new name.
  std::optional<std::string> problem;
};

std::expected<RenameResult, error::AppError> rename_coffer_folder(const std::filesystem::path& drives,
                                                                 const lumbrel_core::store::OwnedCoffer& row,
                                                                 std::string_view folder_name,
                                                                 std::string_view display_name);
std::expected<std::filesystem::path, error::AppError> move_coffer_folder_into(const std::filesystem::path& target,
                                                                             const std::filesystem::path& current,
                                                                             std::string_view name);

}  // namespace lumbrel_app::drive

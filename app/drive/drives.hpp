// Every owned coffer's folder also shown as a drive of its own (on this
// desktop a link in the drives folder, see platform/desktop/subst.hpp). The
// letters are found by asking the tool which exist, never from the records:
// a letter shows a folder when its marker matches the folder's, or when the
// letter leads to the folder itself (its marker may have been lost).
//
// Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_app::drive {

using error::AppError;

inline constexpr std::string_view drive_log_target = "lumbrel_app::drive::windows::platform";

// Where this run keeps its drives.
std::filesystem::path this_drives_folder();

std::expected<void, AppError> run_subst(const std::filesystem::path& drives, const std::string& a, const std::string& b);
// The letters that show the folder now, in the tool's order.
std::vector<char> read_drive_marker(const std::filesystem::path& drives, const std::filesystem::path& folder);
// "O", then "Z" down to "D", after the preferred letter.
std::vector<char> drive_letter_candidates(std::optional<char> preferred);
std::expected<char, AppError> find_free_drive_letter(const std::filesystem::path& drives,
                                                     const std::filesystem::path& folder, std::optional<char> preferred);
std::expected<void, AppError> unmap_coffer_drive(const std::filesystem::path& drives,
                                                 const std::filesystem::path& folder);
std::expected<std::filesystem::path, AppError> mount_coffer_drive(const std::filesystem::path& drives,
                                                                  const lumbrel_core::store::OwnedCoffer& row);
std::expected<void, AppError> unmount_coffer_drive(const std::filesystem::path& drives,
                                                   const lumbrel_core::store::OwnedCoffer& row);

}  // namespace lumbrel_app::drive

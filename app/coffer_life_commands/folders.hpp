// An owned coffer's own folder under a new name, and the share lock that
// keeps other programs off a coffer while its files or keys change.
//
// Everything here blocks (file system, lock files): run it on the pool for
// blocking work. Drive letters and file-manager entries go through the
// desktop seam; on a system without them it does nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "app/state/seams.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::coffer_life_commands {

using error::AppError;
using lumbrel_core::store::OwnedCoffer;

inline constexpr std::string_view kRenaming = "Renaming\u2026";
inline constexpr std::string_view kMovingIn = "Moving into the Lumbrel folder\u2026";
inline constexpr std::string_view kMovingName = ".Lumbrel-moving";

// The same folder, compared component by component (separators and a
// trailing one do not count, letter case does).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The coffer's share lock; a held one is tried once more after 50 ms, then
// refused with CofferInUse naming `name`.
std::expected<lumbrel_core::locks::LockFileGuard, AppError> take_coffer_share_lock(
    const std::filesystem::path& data_folder, const lumbrel_core::CofferId& coffer_id, const std::string& name);

// The folder name a coffer called `name` gets inside `parent`: "/" and "\"
// replaced, nothing but dots and spaces as "Coffer", then numbered
// "stem (n).ext" from 2 while something else is in the way.
std::string own_folder_name(std::string_view name, const std::optional<std::string>& current,
                            const std::filesystem::path& parent);

// The folder name of a coffer moved into the Lumbrel folder (no numbering).
std::string moved_folder_name(std::string_view name);

struct RenamedFolder {
  std::filesystem::path root;
  // Why the folder under its new name lacks its drive letter or entry.
  std::optional<std::string> words;
};
// Renames the coffer's folder inside its parent, its letter and entry along.
std::expected<RenamedFolder, AppError> rename_coffer_folder(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                            const std::string& folder_name);

// Makes `parent` (with its parents) and moves `source` into it as `name`.
std::expected<std::filesystem::path, AppError> move_coffer_folder_into(const std::filesystem::path& parent,
                                                                      const std::filesystem::path& source,
                                                                      const std::string& name);

}  // namespace lumbrel_app::coffer_life_commands

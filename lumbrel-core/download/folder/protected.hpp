// Whether a folder is, holds or lies in one of the system's protected
// folders, or lies in a drive's own system folders. Folders are compared in
// their canonical form (`download::paths::canonicalize_allowing_missing`),
// component by component, so "/data" does not hold "/database".
//
// Reads only; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace lumbrel_core::download::folder {

// None when `folder` (canonical) may be used; else the words naming why: the
// protected folder's last component, or a system folder's name lower-cased.
// A folder that is or lies in one of `exempt` skips the protected test.
std::optional<std::string> check_not_protected_folder(const std::filesystem::path& folder,
                                                      std::span<const std::filesystem::path> exempt,
                                                      std::span<const std::filesystem::path> protected_folders);

}  // namespace lumbrel_core::download::folder

// The folder walk behind the catalogue: every regular file under a folder,
// without following links, leaving out system names and the program's marks.
//
// Entries that are not regular files or folders (links, FIFOs, sockets,
// devices) are skipped: opening one could block or read forever. Blocking
// file work: run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/errors/manifest_error.hpp"

namespace lumbrel_core::manifest {

using errors::ManifestError;

// True for the operating systems' own names and the program's marks.
bool is_system_name(std::string_view name);

// The '/'-joined path of `walked` below `folder`, checked as a manifest path.
std::expected<std::string, ManifestError> coffer_path_of(const std::filesystem::path& folder,
                                                         const std::filesystem::path& walked);

// A folder by its device and inode: the same folder whatever path reaches it.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
// The identity of the folder at `path` (links followed); none when it cannot be read.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// Calls `visit` with the full path of each file under `folder`, in the order
// the file system lists them; the first error, the visitor's included, ends
// the walk with it. Folders in `left_out` (the program's own data folder
// inside a shared one) are skipped with everything under them.
using WalkVisitor = std::function<std::expected<void, ManifestError>(const std::filesystem::path&)>;
std::expected<void, ManifestError> walk_folder(const std::filesystem::path& folder, const WalkVisitor& visit,
                                               std::span<const FolderIdentity> left_out = {});

// The full paths of the files under `folder`, in the order the file system
// lists them.
std::expected<std::vector<std::filesystem::path>, ManifestError> collect_catalogue_walk(
    const std::filesystem::path& folder);

}  // namespace lumbrel_core::manifest

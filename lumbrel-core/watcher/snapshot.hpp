// The settle check of the folder watcher: two snapshots of every file under
// a coffer's folders, a wait apart, that must be the same before a pass
// starts, so a pass never reads files that are still being written.
//
// A snapshot maps each file's path to (size, last-write time in ns since
// 1970 or 0 before, 0). Folders are walked as the catalogue walks them;
// the program's data folder is left out with all under it. An entry that
// cannot be read, listed or named is in it as (0, 0, the errno or 1): the
// pass leaves it out with its words, so it must not keep the folders from
// settling.
//
// `folder_snapshot` blocks (file system): run it on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"

namespace lumbrel_core::watcher {

// One folder (or single file) of a coffer the watcher looks after.
struct CofferFolder {
  std::filesystem::path path;
  bool linked = false;  // false for the coffer's own folder
  friend bool operator==(const CofferFolder&, const CofferFolder&) = default;
};

// Keyed by the path's bytes: the two snapshots are only compared for
// equality, and a tree of many files is looked at twice a change.
using FolderSnapshot = std::unordered_map<std::string, std::array<std::uint64_t, 3>>;

// None when a coffer folder itself cannot be looked at or walked. With
// `changed`, only the files of the changed folders are in it (the ones the
// pass will look at): their own files, all under the new ones, and each
// changed linked file; a coffer folder where nothing changed is not looked at.
std::optional<FolderSnapshot> folder_snapshot(const std::vector<CofferFolder>& folders,
                                              std::span<const manifest::FolderIdentity> left_out = {},
                                              const manifest::ChangedRoots* changed = nullptr);

// The blocking step: `folder_snapshot` with its inputs moved in.
std::optional<FolderSnapshot> take_folder_snapshot(std::vector<CofferFolder> folders,
                                                   std::vector<manifest::FolderIdentity> left_out,
                                                   std::optional<manifest::ChangedRoots> changed = std::nullopt);

// True when a snapshot, another taken `settle` later, are both there and
// the same. The snapshots run on the blocking pool, the wait is a timer.
asio::awaitable<bool> watched_paths(std::vector<CofferFolder> folders, std::chrono::nanoseconds settle,
                                    std::vector<manifest::FolderIdentity> left_out = {},
                                    std::optional<manifest::ChangedRoots> changed = std::nullopt);

}  // namespace lumbrel_core::watcher

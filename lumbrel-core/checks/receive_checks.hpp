// Whether a coffer a link names may be received on this device at all, and
// the folder move that relocating a received coffer's folder uses.
//
// Both block (database, file system): run them on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::checks {

// Nothing when the coffer may be received; otherwise why not: it is owned
// here (live or being removed), a retired identity of an owned one, waited
// for, or already received (by the app; `from_cli` asks as the command-line
// program would). Only reads.
std::expected<void, ReceiveError> check_not_own_coffer(store::StateStore& store, const CofferId& coffer_id,
                                                       bool from_cli);

// A move that completed; `source_left` tells that the data is at the new
// place but the old folder could not be removed (it, or part of it, is
// still there).
struct FolderMoved {
  std::optional<platform::error::IoError> source_left;
};

// Moves the folder `from` to `to`, where nothing may exist yet. Within one
// disk it renames; across disks it copies the tree (never writing over
// anything: every file and folder is made exclusively) and then removes
// the source. An error means nothing moved: the source is as it was and
// what a failed copy made is removed again.
std::expected<FolderMoved, platform::error::IoError> move_folder(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

namespace detail {
// The cross-disk half of `move_folder`, with the copy of one regular file
// replaceable so that tests can make a copy fail half-way.
using CopyFile = std::function<std::expected<void, platform::error::IoError>(const std::filesystem::path& from,
                                                                             const std::filesystem::path& to)>;
std::expected<FolderMoved, platform::error::IoError> move_folder_by_copy(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to,
                                                                         const CopyFile& copy_file);
// Copies one regular file into a new file `to` (made exclusively), with its
// permission bits and its last-write time.
std::expected<void, platform::error::IoError> copy_regular_file(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);
}  // namespace detail

}  // namespace lumbrel_core::checks

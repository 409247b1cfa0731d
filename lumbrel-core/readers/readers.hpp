// Read-only questions several commands and checks ask: how big a folder is
// as the coffer catalogue sees it, the latest signed version of an owned
// coffer, the names in a folder, and the places a folder the user chooses
// must not touch. Nothing here writes to disk or to the database.
//
// All of it blocks (file system, database): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::readers {

using share::error::ShareError;

// The total size of the files the catalogue walk yields for `folder`.
// `walk` is the coffer catalogue's walk: (folder) → the file paths it
// yields, or its error, which becomes `ShareError` `Manifest`. A file whose
// size cannot be read (links followed) is `Io` with its path.
template <class Walk>
std::expected<std::uint64_t, ShareError> folder_tree_size(const std::filesystem::path& folder, Walk&& walk) {
  auto files = walk(folder);
  if (!files) return std::unexpected(ShareError(ShareError::Manifest{std::move(files.error())}));
  std::uint64_t total = 0;
  for (const std::filesystem::path& file : *files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return std::unexpected(ShareError(ShareError::Io{file, platform::error::IoError::last_os_error()}));
    }
    if (__builtin_add_overflow(total, static_cast<std::uint64_t>(st.st_size), &total)) total = UINT64_MAX;
  }
  return total;
}

// The latest signed version of an owned coffer: its manifest hash and seq;
// none when it was never signed. `NotOwned` when no owned coffer has the id.
std::expected<std::optional<std::pair<store::Hash, std::uint64_t>>, ShareError> latest_signed_version(
    store::StateStore& store, const CofferId& coffer_id);

// The names of the folder's entries, in the order the system lists them,
// invalid parts replaced by U+FFFD. A missing folder has none. The error is
// the I/O failure on the folder itself.
std::expected<std::vector<std::string>, platform::error::IoError> list_folder_names(
    const std::filesystem::path& folder);

// A place a chosen folder must not touch, canonical (a missing tail kept),
// with the words that name it in messages.
struct ProtectedPlace {
  std::filesystem::path path;
  std::string label;
  friend bool operator==(const ProtectedPlace&, const ProtectedPlace&) = default;
};

// The data folder ("Lumbrel's data folder"), then the root and image folders
// of every "app" coffer, live ones first, then those being removed ("the
// coffer “{name}”"), except the coffer `except`.
std::expected<std::vector<ProtectedPlace>, errors::StoreError> protected_places(
    store::StateStore& store, const std::filesystem::path& data_folder, const std::optional<CofferId>& except);

}  // namespace lumbrel_core::readers

// The folders a group of moves into place goes into: each made, opened and
// walked for links once for the group, instead of once for every file, so a
// group of small files landing in one folder costs that folder once.
//
// Folders are made one at a time beneath the receiving folder's descriptor,
// none through a link, and each one opened is kept; once a file's way holds
// a folder opened for it, the way is walked by name from the receiving
// folder (`PlaceWalk`), so a folder swapped for a link since it was opened is
// refused. A move through a kept descriptor lands in the folder that was
// opened, wherever its name went since, never through a link.
//
// Lives as long as one group of moves. One thread at a time. Blocking
// file-system work: call on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumbrel-core/download/files/files.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::download::files {

class PlaceFolders {
 public:
  // `folder_fd` is the receiving folder `folder` as the landing opened it;
  // it must outlive this.
  PlaceFolders(const platform::fs::File& folder_fd, const std::filesystem::path& folder);

  // The opened folder the place `saved_path` is in (`folder_fd` for a place
  // directly in the receiving folder), its folders made where missing.
  // `RefusedWrite` for a link on the way; `Io` on the folder that could not
  // be made or opened.
  std::expected<const platform::fs::File*, DownloadError> folder_of(std::string_view saved_path);

 private:
  const platform::fs::File& folder_fd_;
  std::filesystem::path folder_;
  std::map<std::string, platform::fs::File, std::less<>> opened_;  // by coffer-path prefix
  std::optional<PlaceWalk> walk_;  // started with the first folder opened
};

}  // namespace lumbrel_core::download::files

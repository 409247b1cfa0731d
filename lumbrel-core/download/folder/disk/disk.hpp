// FolderDisk: the receiving folder as one plan sees it. Places of coffer
// paths are found by the walk that refuses symbolic links, with the probe of
// each folder on the way kept for the rest of the plan, so a plan over
// thousands of files probes each folder once and each place every time.
//
// Used by one thread (the plan's blocking step); the cache changes behind a
// const reference and is not shared. Lives as long as one plan.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumbrel-core/download/files/files.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::download::folder::disk {

using errors::DownloadError;
using files::LinkProbe;

class FolderDisk {
 public:
  using Probe = std::function<LinkProbe(const std::filesystem::path&)>;

  // `folder` must outlive the view. `probe` examines one path (tests count with it).
  explicit FolderDisk(const std::filesystem::path& folder, Probe probe = files::probe_link);

  const std::filesystem::path& folder() const { return folder_; }

  // The place of `coffer_path`, or `RefusedWrite` when its way or the place
  // itself is a symbolic link.
  std::expected<std::filesystem::path, DownloadError> place_of(std::string_view coffer_path) const;

  // The place as `place_of` finds it, with what is there, from the one look
  // that also tells whether it is a link (links not followed).
  struct Looked {
    std::filesystem::path place;
    int error = 0;  // the look's errno, else 0 and `st` holds what is there
    struct stat st {};
  };
  std::expected<Looked, DownloadError> look_at(std::string_view coffer_path) const;

 private:
  // The walk of the way, each folder probed once; the place given to `look_at_place`.
  template <typename LookAtPlace>
  std::expected<std::filesystem::path, DownloadError> walk(std::string_view coffer_path,
                                                           const LookAtPlace& look_at_place) const;

  // `lstat` of the place `at`, looked at in its folder: the folder is opened
  // once for the places that share it (the way to it was probed), so the
  // kernel does not walk every folder above each place. The errno or 0.
  int look_in_folder(const std::filesystem::path& at, struct stat& st) const;

  const std::filesystem::path& folder_;
  Probe probe_;
  mutable std::map<std::string, LinkProbe, std::less<>> cache_;  // coffer-path prefix, case kept
  mutable std::string open_path_;                  // the folder last opened, or tried
  mutable std::optional<platform::fs::File> open_;  // none when it could not be opened
};

}  // namespace lumbrel_core::download::folder::disk

// FolderDisk: the receiving folder as one plan sees it. Places of coffer
// paths are found by the walk that refuses symbolic links, with the probe of
// each folder on the way kept for the rest of the plan, so a plan over
// thousands of files probes each folder once and each place every time.
//
// Used by one thread (the plan's blocking step); the cache changes behind a
// const reference and is not shared. Lives as long as one plan.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lumbrel-core/download/files/files.hpp"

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

 private:
  const std::filesystem::path& folder_;
  Probe probe_;
  mutable std::map<std::string, LinkProbe, std::less<>> cache_;  // coffer-path prefix, case kept
};

}  // namespace lumbrel_core::download::folder::disk

#include "lumbrel-core/download/files/place_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/fs/beneath.hpp"

namespace lumbrel_core::download::files {

namespace {

using platform::fs::File;
using platform::error::IoError;

std::expected<File, IoError> open_folder_below(const File& dir, const std::string& name) {
  int fd;
  do {
    fd = platform::fs::open_beneath(dir.fd(), name, O_PATH | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

}  // namespace

PlaceFolders::PlaceFolders(const File& folder_fd, const std::filesystem::path& folder)
    : folder_fd_(folder_fd), folder_(folder) {}

std::expected<const File*, DownloadError> PlaceFolders::folder_of(std::string_view saved_path) {
  const File* cur = &folder_fd_;
  std::filesystem::path at = folder_;
  std::vector<std::string_view> opened_now;
  for (std::size_t start = 0;;) {
    const std::size_t slash = saved_path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string comp(saved_path.substr(start, slash - start));
    at /= comp;
    start = slash + 1;
    const std::string_view prefix = saved_path.substr(0, slash);
    if (const auto kept = opened_.find(prefix); kept != opened_.end()) {
      cur = &kept->second;
      continue;
    }
    if (::mkdirat(cur->fd(), comp.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(DownloadError(DownloadError::Io{at, IoError::last_os_error()}));
    }
    auto next = open_folder_below(*cur, comp);
    if (!next) {
      const int err = next.error().raw_os_error().value_or(0);
      if (err == ELOOP) return std::unexpected(refused_through_link(saved_path));
      // A file in the way, or a link the open did not tell apart.
      if (err == ENOTDIR) {
        if (auto walked = PlaceWalk(folder_).place(saved_path); !walked) return std::unexpected(walked.error());
      }
      return std::unexpected(DownloadError(DownloadError::Io{at, std::move(next.error())}));
    }
    cur = &opened_.emplace(std::string(prefix), std::move(*next)).first->second;
    opened_now.push_back(prefix);
  }
  // Folders just opened are walked too: one may have been swapped for a link.
  if (!opened_now.empty()) {
    if (!walk_) walk_.emplace(folder_);
    if (auto walked = walk_->folders_of(saved_path); !walked) {
      // Not kept: a later file of the way is refused by the walk as well.
      for (const std::string_view prefix : opened_now) opened_.erase(opened_.find(prefix));
      return std::unexpected(walked.error());
    }
  }
  return cur;
}

}  // namespace lumbrel_core::download::files

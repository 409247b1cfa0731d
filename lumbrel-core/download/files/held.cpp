#include "lumbrel-core/download/files/held.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumbrel-core/download/files/marks.hpp"

namespace lumbrel_core::download::files {

namespace {

// Holds by path text; the newest of a path is last.
struct Holds {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<const FolderHold>>> by_path;
};

Holds& holds() {
  static Holds all;
  return all;
}

}  // namespace

DownloadError folder_not_there(const std::filesystem::path& folder) {
  return DownloadError(DownloadError::Io{folder, IoError::from_errno(ENOENT)});
}

bool names_held_folder(const FolderHold& hold, const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == hold.device &&
         st.st_ino == hold.inode;
}

std::expected<HeldFolder, DownloadError> HeldFolder::hold(const std::filesystem::path& folder,
                                                          std::optional<CofferId> coffer) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(folder_not_there(folder));
  platform::fs::File dir(fd);
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return std::unexpected(folder_not_there(folder));
  if (coffer && !received_mark_matches_in(dir, *coffer)) return std::unexpected(folder_not_there(folder));
  auto made = std::make_shared<const FolderHold>(FolderHold{folder, std::move(dir), st.st_dev, st.st_ino});
  {
    std::lock_guard lock(holds().mutex);
    holds().by_path[folder.string()].push_back(made);
  }
  return HeldFolder(std::move(made));
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    release();
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void HeldFolder::release() noexcept {
  if (!hold_) return;
  std::lock_guard lock(holds().mutex);
  auto& all = holds().by_path;
  if (const auto at = all.find(hold_->path.string()); at != all.end()) {
    std::erase(at->second, hold_);
    if (at->second.empty()) all.erase(at);
  }
  hold_.reset();
}

bool HeldFolder::still_there() const { return names_held_folder(*hold_, hold_->path); }

std::shared_ptr<const FolderHold> held_folder_of(const std::filesystem::path& folder) {
  std::lock_guard lock(holds().mutex);
  const auto& all = holds().by_path;
  const auto at = all.find(folder.string());
  if (at == all.end() || at->second.empty()) return nullptr;
  return at->second.back();
}

}  // namespace lumbrel_core::download::files

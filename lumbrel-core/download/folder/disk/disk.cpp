#include "lumbrel-core/download/folder/disk/disk.hpp"

#include <fcntl.h>

#include <cerrno>

namespace lumbrel_core::download::folder::disk {

FolderDisk::FolderDisk(const std::filesystem::path& folder, Probe probe) : folder_(folder), probe_(std::move(probe)) {}

template <typename LookAtPlace>
std::expected<std::filesystem::path, DownloadError> FolderDisk::walk(std::string_view coffer_path,
                                                                     const LookAtPlace& look_at_place) const {
  std::filesystem::path place = folder_;
  bool missing = false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = coffer_path.find('/', start);
    const bool last = slash == std::string_view::npos;
    place /= coffer_path.substr(start, last ? slash : slash - start);
    if (!missing) {
      LinkProbe probe;
      if (last) {
        probe = look_at_place(place);  // the place itself is examined afresh every time
      } else {
        const std::string_view prefix = coffer_path.substr(0, slash);
        const auto it = cache_.find(prefix);
        probe = it != cache_.end() ? it->second : cache_.emplace(std::string(prefix), probe_(place)).first->second;
      }
      if (probe == LinkProbe::IsLink) return std::unexpected(files::refused_through_link(coffer_path));
      missing = probe == LinkProbe::Missing;
    }
    if (last) return place;
    start = slash + 1;
  }
}

std::expected<std::filesystem::path, DownloadError> FolderDisk::place_of(std::string_view coffer_path) const {
  return walk(coffer_path, [this](const std::filesystem::path& place) { return probe_(place); });
}

int FolderDisk::look_in_folder(const std::filesystem::path& at, struct stat& st) const {
  const std::string& p = at.native();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
  const std::string_view parent(p.data(), slash);
  if (parent != open_path_) {
    open_.reset();
    open_path_.assign(parent);
    int fd;
    do {
      fd = ::open(open_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) open_.emplace(fd);
  }
  // A folder that cannot be opened is looked through in full, as before:
  // the look tells why.
  if (!open_) return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
  return ::fstatat(open_->fd(), p.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::expected<FolderDisk::Looked, DownloadError> FolderDisk::look_at(std::string_view coffer_path) const {
  Looked looked;
  bool seen = false;
  const auto look = [this, &looked, &seen](const std::filesystem::path& at) {
    seen = true;
    if (const int err = look_in_folder(at, looked.st); err != 0) {
      looked.error = err;
      return looked.error == ENOENT ? LinkProbe::Missing : LinkProbe::NotLink;
    }
    looked.error = 0;
    return S_ISLNK(looked.st.st_mode) ? LinkProbe::IsLink : LinkProbe::NotLink;
  };
  auto place = walk(coffer_path, look);
  if (!place) return std::unexpected(std::move(place.error()));
  // Past a missing folder the place is still looked at: the name itself may be one the disk refuses.
  if (!seen) look(*place);
  looked.place = std::move(*place);
  return looked;
}

}  // namespace lumbrel_core::download::folder::disk

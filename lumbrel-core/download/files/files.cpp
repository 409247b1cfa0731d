#include "lumbrel-core/download/files/files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_core::download::files {

LinkProbe probe_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? LinkProbe::Missing : LinkProbe::NotLink;
  return S_ISLNK(st.st_mode) ? LinkProbe::IsLink : LinkProbe::NotLink;
}

LinkProbe probe_link_at(int dirfd, const std::string& rel) {
  struct stat st {};
  if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? LinkProbe::Missing : LinkProbe::NotLink;
  }
  return S_ISLNK(st.st_mode) ? LinkProbe::IsLink : LinkProbe::NotLink;
}

std::optional<std::string> not_writable_place(const DownloadError& error, const std::filesystem::path& folder) {
  const auto* io = error.get_if<DownloadError::Io>();
  if (!io || io->source.kind() != platform::error::IoErrorKind::PermissionDenied) return std::nullopt;
  // The place (a file, or a folder on its way) could not be made in its parent.
  const std::filesystem::path rel = io->path.lexically_relative(folder);
  if (rel.empty() || rel == "." || *rel.begin() == ".." || *rel.begin() == partial_folder_name) return std::nullopt;
  const std::filesystem::path parent = rel.parent_path();
  return escape_controls_and_bidi(parent.empty() ? folder.filename().string() : parent.string());
}

DownloadError refused_through_link(std::string_view coffer_path) {
  return DownloadError(DownloadError::RefusedWrite{escape_controls_and_bidi(coffer_path), std::string(through_link)});
}

PlaceWalk::PlaceWalk(const std::filesystem::path& folder) : folder_(folder) {
  // Probed beneath the folder as opened (the held one during a round); one
  // that cannot be opened has nothing below it to probe.
  if (auto dir = open_folder(folder)) dir_.emplace(std::move(*dir));
}

std::expected<std::filesystem::path, DownloadError> PlaceWalk::place(std::string_view coffer_path) {
  return walk(coffer_path, true);
}

std::expected<void, DownloadError> PlaceWalk::folders_of(std::string_view coffer_path) {
  if (auto walked = walk(coffer_path, false); !walked) return std::unexpected(walked.error());
  return {};
}

std::expected<std::filesystem::path, DownloadError> PlaceWalk::walk(std::string_view coffer_path, bool probe_place) {
  std::filesystem::path place = folder_;
  bool missing = !dir_;
  for (std::size_t start = 0;;) {
    const std::size_t slash = coffer_path.find('/', start);
    const bool last = slash == std::string_view::npos;
    place /= coffer_path.substr(start, last ? slash : slash - start);
    if (!missing && (!last || probe_place)) {
      const std::string_view prefix = coffer_path.substr(0, slash);
      LinkProbe probe;
      if (last) {
        probe = probe_link_at(dir_->fd(), std::string(prefix));
      } else if (const auto it = probed_.find(prefix); it != probed_.end()) {
        probe = it->second;
      } else {
        probe = probed_.emplace(std::string(prefix), probe_link_at(dir_->fd(), std::string(prefix))).first->second;
      }
      if (probe == LinkProbe::IsLink) return std::unexpected(refused_through_link(coffer_path));
      missing = probe == LinkProbe::Missing;
    }
    if (last) return place;
    start = slash + 1;
  }
}

std::expected<std::filesystem::path, DownloadError> place_below_folder(const std::filesystem::path& folder,
                                                                       std::string_view coffer_path) {
  return PlaceWalk(folder).place(coffer_path);
}

}  // namespace lumbrel_core::download::files

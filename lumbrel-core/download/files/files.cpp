#include "lumbrel-core/download/files/files.hpp"

#include <cerrno>

#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_core::download::files {

LinkProbe probe_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? LinkProbe::Missing : LinkProbe::NotLink;
  return S_ISLNK(st.st_mode) ? LinkProbe::IsLink : LinkProbe::NotLink;
}

DownloadError refused_through_link(std::string_view coffer_path) {
  return DownloadError(DownloadError::RefusedWrite{escape_controls_and_bidi(coffer_path), std::string(through_link)});
}

std::expected<std::filesystem::path, DownloadError> place_below_folder(const std::filesystem::path& folder,
                                                                       std::string_view coffer_path) {
  std::filesystem::path place = folder;
  bool missing = false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = coffer_path.find('/', start);
    place /= coffer_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!missing) {
      const LinkProbe probe = probe_link(place);
      if (probe == LinkProbe::IsLink) return std::unexpected(refused_through_link(coffer_path));
      missing = probe == LinkProbe::Missing;
    }
    if (slash == std::string_view::npos) return place;
    start = slash + 1;
  }
}

}  // namespace lumbrel_core::download::files

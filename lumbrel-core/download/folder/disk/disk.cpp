#include "lumbrel-core/download/folder/disk/disk.hpp"

namespace lumbrel_core::download::folder::disk {

FolderDisk::FolderDisk(const std::filesystem::path& folder, Probe probe) : folder_(folder), probe_(std::move(probe)) {}

std::expected<std::filesystem::path, DownloadError> FolderDisk::place_of(std::string_view coffer_path) const {
  std::filesystem::path place = folder_;
  bool missing = false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = coffer_path.find('/', start);
    const bool last = slash == std::string_view::npos;
    place /= coffer_path.substr(start, last ? slash : slash - start);
    if (!missing) {
      LinkProbe probe;
      if (last) {
        probe = probe_(place);  // the place itself is examined afresh every time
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

}  // namespace lumbrel_core::download::folder::disk

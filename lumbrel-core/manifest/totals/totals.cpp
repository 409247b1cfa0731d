/*
 * Adds each counted entry's size to one or two keys of a sorted map: its first path component and,
 * when there is a slash, its first two.
 */
#include "lumbrel-core/manifest/totals/totals.hpp"

#include <algorithm>
#include <limits>

namespace lumbrel_core::manifest {

std::map<std::string, std::uint64_t> listing_folder_totals(std::span<const std::uint32_t> plan_kinds,
                                                            const Manifest& manifest) {
  std::map<std::string, std::uint64_t> totals;
  auto add = [&](std::string key, std::uint64_t size) {
    std::uint64_t& t = totals[std::move(key)];
    // The size is compared with the room left, because the unsigned sum itself would wrap round.
    t = size > std::numeric_limits<std::uint64_t>::max() - t ? std::numeric_limits<std::uint64_t>::max() : t + size;
  };
  const std::size_t n = std::min(plan_kinds.size(), manifest.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (plan_kinds[i] >= 2) continue;
    const ManifestEntry& e = manifest.entries[i];
    const std::string_view path = e.path;
    const std::size_t first = path.find('/');
    // Without a slash first is npos, and substr(0, npos) is the whole path.
    add(std::string(path.substr(0, first)), e.size);
    if (first != std::string_view::npos) {
      const std::size_t second = path.find('/', first + 1);
      add(std::string(path.substr(0, second)), e.size);
    }
  }
  return totals;
}

}  // namespace lumbrel_core::manifest

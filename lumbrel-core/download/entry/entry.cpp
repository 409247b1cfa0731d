/*
 * Turns recorded files into manifest entries one call at a time, with the iterator's position as
 * the only state that changes.
 */
#include "lumbrel-core/download/entry/entry.hpp"

namespace lumbrel_core::download::entry {

std::optional<manifest::ManifestEntry> catalogue_iter_next(CatalogueIter& iter) {
  while (iter.position < iter.paths.size()) {
    // Advances before the lookup, so a path without a record isn't tried again.
    const std::string& path = iter.paths[iter.position++];
    const auto it = iter.recorded.find(path);
    if (it == iter.recorded.end()) continue;
    const store::OwnedFile& row = it->second;
    return manifest::ManifestEntry{path, row.size, row.mtime_ns / 1'000'000'000, row.blob_hash};
  }
  return std::nullopt;
}

}  // namespace lumbrel_core::download::entry

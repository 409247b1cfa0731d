// Manifest entries from recorded files: for each of a list of coffer paths,
// the entry a version gives it, made from what the state database recorded
// about the shared file. Paths without a record are passed over.
//
// The iterator borrows the list and the map: both must outlive it. Used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::download::entry {

struct CatalogueIter {
  std::span<const std::string> paths;
  const std::unordered_map<std::string, store::OwnedFile>& recorded;  // by path, exact text
  std::size_t position = 0;
};

// The next entry: the path, the recorded size, the recorded modification
// time in whole seconds (rounded down) and blob hash; none at the end.
std::optional<manifest::ManifestEntry> catalogue_iter_next(CatalogueIter& iter);

}  // namespace lumbrel_core::download::entry

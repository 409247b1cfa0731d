// The rows of one folder level of a manifest: one row per name directly
// under a prefix, with how many files and bytes lie under it. The page shows
// a version's top level with them; names are the manifest's own, unchanged.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::download::rows {

struct FolderRow {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;        // saturating
  std::uint64_t other_bytes = 0;  // from the caller's table; `bytes` without one
  bool folder = false;            // some entry lies deeper than the name
  friend bool operator==(const FolderRow&, const FolderRow&) = default;
};

// The entries below `prefix` + "/" (all of them without a prefix), grouped by
// their next component, in byte-wise name order. `other` gives each row's
// second figure by name (0 where it has none).
std::vector<FolderRow> list_folder_rows(const manifest::Manifest& manifest,
                                        std::optional<std::string_view> prefix = std::nullopt,
                                        const std::map<std::string, std::uint64_t>* other = nullptr);

}  // namespace lumbrel_core::download::rows

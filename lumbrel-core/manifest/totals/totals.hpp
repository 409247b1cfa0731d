// Sizes of a received listing summed by top-level entry and by entry one level
// below it, for the preview and download listings.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::manifest {

// Plan item kinds 0 and 1 count; any other kind does not. Items pair with
// manifest entries by position; the shorter list decides. A path "a/b/c"
// adds to "a" and "a/b"; "a/c.txt" to "a" and "a/c.txt"; "x" to "x" only.
// Totals saturate at 2^64 - 1.
std::map<std::string, std::uint64_t> listing_folder_totals(std::span<const std::uint32_t> plan_kinds,
                                                            const Manifest& manifest);

}  // namespace lumbrel_core::manifest

// The checks a listing makes of a version's manifest before anything of it
// is written: every entry path must be made of plain names, and every size
// must be one that can be stored and made a blob. The first bad entry in
// manifest order is named, escaped, in the refusal.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::download::listing {

using errors::DownloadError;

inline constexpr std::string_view not_plain_here = "it is not a plain file or folder name here";
inline constexpr std::string_view size_too_large = "its size is too large";
// Sizes from 2^63 on can be neither stored nor made a blob.
inline constexpr std::uint64_t largest_entry_size = (std::uint64_t{1} << 63) - 1;

// `RefusedWrite` {escaped path, "it is not a plain file or folder name here"}
// for the first entry with an empty, "." or ".." component, a NUL or a '\'.
std::expected<void, DownloadError> check_listing_paths(const manifest::Manifest& manifest);

// `RefusedWrite` {escaped path, "its size is too large"} for the first entry
// whose size is 2^63 or more.
std::expected<void, DownloadError> check_listing_sizes(const manifest::Manifest& manifest);

}  // namespace lumbrel_core::download::listing

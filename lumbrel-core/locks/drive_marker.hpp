// The drive marker: ".lumbrel-drive" in a coffer's root folder, naming the
// coffer the folder belongs to, as 64 lowercase hexadecimal digits and
// nothing else. The desktop side reads it before it shows the folder as
// the coffer's drive.
//
// The marker is opened without following a symbolic link at its name, so a
// link planted there is neither written through nor believed.
// Blocking file I/O: call on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/share/error/share_error.hpp"

namespace lumbrel_core::locks {

inline constexpr std::string_view drive_marker_name = ".lumbrel-drive";

// Writes the marker (an existing one is overwritten in place, keeping its
// attributes, and cut to 64 bytes) and flushes it to the disk. Failure: the
// `ShareError` `Io` naming the marker's path.
std::expected<void, share::error::ShareError> write_drive_marker(const std::filesystem::path& folder,
                                                                 const CofferId& coffer_id);

// True exactly when the folder's marker names this coffer (white space around
// the digits allowed; uppercase digits are not this coffer). A marker that
// cannot be read does not match.
bool drive_marker_matches(const std::filesystem::path& folder, const CofferId& coffer_id);

}  // namespace lumbrel_core::locks

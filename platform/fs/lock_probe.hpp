// Asks whether a lock file is held, without taking it.
//
// Taking a lock only to look would make a real taker that comes in the same
// instant fail as if the lock were held. This asks the kernel instead which
// lock would conflict (F_OFD_GETLK), so it never holds anything: locks taken
// through `try_lock_file` in this process or another are seen, and nothing
// anyone else does is disturbed.
//
// Thread-safe; blocking file I/O.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error/io_error.hpp"

namespace platform::fs {

// True when some handle holds a lock on the file; false when none does or the
// file does not exist (a lock file that was never made is free). The file is
// never created, and a symbolic link at its name is refused.
std::expected<bool, error::IoError> lock_file_is_held(const std::filesystem::path& path);

}  // namespace platform::fs

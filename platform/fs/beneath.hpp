// Opening and replacing files below a folder held by descriptor, so that a
// link planted on the way (or a folder swapped for one) can never send a
// read or a write outside that folder.
//
// `open_beneath` resolves `rel` ('/'-separated, no "." or ".." components)
// below `dirfd`, following no link on the way and none at the end: a link
// anywhere gives ELOOP or ENOTDIR, unless `flags` holds O_PATH, which opens a
// final link itself. It returns the descriptor (caller owns it), or -1 with
// errno set, like openat.
//
// `replace_durably_beneath` makes `rel` hold exactly `bytes` in one step as
// seen from outside: either the old file or the complete new one is there,
// also after a crash. Its temporary file is `rel` with ".new" appended; a
// stale one is removed first and the new one is created exclusive and
// no-follow, so a link planted at the temporary name is never written
// through. A failure before the rename leaves the old file unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error/io_error.hpp"

namespace platform::fs {

int open_beneath(int dirfd, const std::string& rel, int flags);

std::expected<void, platform::error::IoError> replace_durably_beneath(int dirfd, const std::string& rel,
                                                                      std::string_view bytes);

}  // namespace platform::fs

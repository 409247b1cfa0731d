// Removing a folder and everything below it, as std::filesystem::remove_all
// does (links are removed, never followed), with the folder's files unlinked
// by several threads at once: a disk that discards the blocks of each file as
// it goes makes one thread removing thousands of files wait on it file by file.
//
// Blocking: for the blocking pool. Errors as std::filesystem::remove_all
// gives them; a path that does not exist is no error.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform::fs {

void remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace platform::fs

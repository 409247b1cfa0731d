// Test helpers: the kinds of file a picker or a page can name that are
// neither files nor folders. Each aborts the test program when it cannot be
// made.
#pragma once

#include <filesystem>

namespace platform::fs::testing {

// A FIFO at `path`.
void make_fifo(const std::filesystem::path& path);

// A Unix socket file at `path` (bound, then closed: the name stays).
void make_socket_file(const std::filesystem::path& path);

}  // namespace platform::fs::testing

// Opening addresses, files and folders with the desktop's handlers: the
// one opener every shell uses.
//
// Thread-safe; nothing waits for the program that shows what was opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::desktop {

// "file://" and the absolute path's bytes, each byte outside the unreserved
// set and "/" percent-encoded, so that a name that is not valid text still
// names exactly its folder.
std::string file_uri(const std::filesystem::path& absolute_path);

// Hands `uri` to the desktop's opener ("xdg-open") in a process of its own,
// reaped in the background and never waited for. Fails with a sentence when
// the opener cannot be started.
std::expected<void, std::string> open_uri(std::string_view uri);

}  // namespace platform::desktop

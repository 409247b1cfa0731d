// What the system's pickers may answer in place of a path: a file URL, and
// the local path it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumbrel_app::commands {

// Whether `text` begins with "file:", in any case.
bool is_file_url(std::string_view text);

// The local path the file URL `text` names: an empty host or "localhost"
// (in any case), the percent-escapes decoded, the query and the fragment
// left out. None for another host, a path that is not absolute, a broken
// escape, a NUL, or a text that is no file URL.
std::optional<std::filesystem::path> file_url_path(std::string_view text);

}  // namespace lumbrel_app::commands

// The system picker for what to send, and turning what it answers (paths or
// file URLs) into paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::send {

inline constexpr std::string_view kPickTitle = "Choose what to send";

// A path as it is, a file URL (empty host or "localhost") as the path it
// names; none for another host, another scheme or a broken escape.
std::optional<std::filesystem::path> path_from_picked(std::string_view item);

// What `choose_paths` answers for a picked path whose name it cannot send
// back unchanged: the words choosing a folder to receive into uses.
inline constexpr std::string_view picked_name_unusable = "Lumbrel cannot use this folder's name. Choose another folder.";

// A picked path that can go back to the page as it is: valid UTF-8, no NUL.
bool is_usable_picked_path(const std::filesystem::path& path);

// Blocking: the native picker of several folders (or files); none when the
// user closed it. The shell's picker runs on its main loop meanwhile.
std::optional<std::vector<std::filesystem::path>> pick_paths_step(const platform::shell::AppHandle& app,
                                                                  bool folders);

}  // namespace lumbrel_app::send

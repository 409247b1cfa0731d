// Opening a folder in the file manager after checking, on the pool for
// blocking work, that it is still there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::commands {

inline constexpr std::string_view folder_gone =
    "This folder is not there any more (deleted or moved, or its disk is unplugged).";
inline constexpr std::string_view folder_not_opened = "The folder could not be opened in the file manager.";

// Nothing, or the sentence for the window.
asio::awaitable<std::optional<std::string>> open_folder_in_file_manager(platform::shell::AppHandle app,
                                                                        std::filesystem::path folder);

}  // namespace lumbrel_app::commands

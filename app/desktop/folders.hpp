// The two folders of the user's home that have fixed places: the Lumbrel
// folder (owned coffers' own folders) and the default folder for receiving.
// Built from the environment at each call; nothing is cached or created.
//
// Threading: any thread, as far as the environment is not written meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/user_dirs.hpp"

namespace lumbrel_app::desktop {

inline constexpr std::string_view no_home_folder = "cannot find your home folder";
inline constexpr std::string_view no_home_for_receiving = "Lumbrel cannot find your home folder.";

// $HOME joined with "Lumbrel".
std::expected<std::filesystem::path, std::string> home_folder(
    const platform::desktop::EnvLookup& env = platform::desktop::process_env);

struct ReceiveFolder {
  std::filesystem::path folder;
  bool given = false;
};

// The given folder, else the desktop's download folder (else ~/Downloads).
std::expected<ReceiveFolder, std::string> default_receive_folder(
    std::optional<std::filesystem::path> given,
    const platform::desktop::EnvLookup& env = platform::desktop::process_env);

}  // namespace lumbrel_app::desktop

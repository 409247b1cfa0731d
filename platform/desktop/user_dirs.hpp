// The user's folders as the desktop names them: home, and the well-known
// folders (downloads, documents, ...) from the XDG "user-dirs.dirs" file.
//
// All functions read the environment and the file system each time they
// are called (nothing is cached) and never fail: an unknown folder is
// nullopt. Thread-safe as far as the environment is not written meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

enum class UserDir { desktop, documents, download, music, pictures, public_share, templates, videos };

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// $HOME when it is set to an absolute path, else the home folder of the
// user's account record.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env = process_env);

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_folder(const EnvLookup& env = process_env);

// The folder named for `which` in "user-dirs.dirs" (under the config
// folder), with "$HOME" expanded. A line naming the home folder itself means
// the folder is switched off: nullopt, as when the file or the line is
// missing or unreadable.
std::optional<std::filesystem::path> user_dir(UserDir which, const EnvLookup& env = process_env);

// Parses the text of a "user-dirs.dirs" file for the line of `key` (such as
// "XDG_DOWNLOAD_DIR"); exposed for tests.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The download folder: the XDG download folder, else ~/Downloads.
std::optional<std::filesystem::path> download_folder(const EnvLookup& env = process_env);

}  // namespace platform::desktop

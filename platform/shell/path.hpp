// The path resolver: the folders a command may need by name (the program's
// resources, the user's home and well-known folders), as this desktop names
// them. Reads the environment and the XDG "user-dirs.dirs" file each time.
//
// Thread-safe; cheap to copy.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/desktop/user_dirs.hpp"

namespace platform::shell {

using platform::desktop::UserDir;

class PathResolver {
 public:
  explicit PathResolver(std::optional<std::filesystem::path> resource_folder)
      : resource_folder_(std::move(resource_folder)) {}

  // The folder of files installed with the program, when there is one.
  const std::optional<std::filesystem::path>& resource_folder() const { return resource_folder_; }
  std::optional<std::filesystem::path> home_folder() const { return platform::desktop::home_folder(); }
  // A well-known folder; nullopt when the desktop names none (or switched it off).
  std::optional<std::filesystem::path> user_dir(UserDir which) const { return platform::desktop::user_dir(which); }
  // The XDG download folder, else ~/Downloads.
  std::optional<std::filesystem::path> download_folder() const { return platform::desktop::download_folder(); }

 private:
  std::optional<std::filesystem::path> resource_folder_;
};

}  // namespace platform::shell

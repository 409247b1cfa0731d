// Drive letters on this desktop: a letter X is the link "X" in the drives
// folder, pointing at the folder it shows. The folder is
// $XDG_RUNTIME_DIR/lumbrel-drives, which goes at logout as a letter does, or
// "drives" in the data folder where there is no runtime folder.
//
// Blocking where it touches files; thread-safe.
#pragma once

#include <filesystem>

#include "platform/desktop/user_dirs.hpp"

namespace platform::desktop {

std::filesystem::path drives_folder(const std::filesystem::path& data_dir, const EnvLookup& env = process_env);
// The root of drive `letter`: what opens as the drive.
std::filesystem::path drive_root(const std::filesystem::path& drives, char letter);

}  // namespace platform::desktop

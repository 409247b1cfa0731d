/*
 * Builds paths only and creates nothing; a relative XDG_RUNTIME_DIR counts as unset, so the data
 * folder is used instead.
 */
#include "platform/desktop/drives.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

fs::path drives_folder(const fs::path& data_dir, const EnvLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / "lumbrel-drives";
  }
  return data_dir / "drives";
}

fs::path drive_root(const fs::path& drives, char letter) { return drives / std::string(1, letter); }

}  // namespace platform::desktop

// The data folder: where every program of this device keeps its state, and
// the names of the entries in it.
//
// On Linux the folder is, in this order: LUMBREL_DATA_DIR unchanged;
// LOCALAPPDATA + "Lumbrel"; $XDG_DATA_HOME/Lumbrel (an absolute one only, as
// the XDG rules say); $HOME/.local/share/Lumbrel. An empty variable counts as
// not set. Only the path is computed: the state database's opener creates it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/setup_error.hpp"

namespace lumbrel_core::locks {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The data folder from the process environment, or `NoHome` ("%LOCALAPPDATA%").
std::expected<std::filesystem::path, errors::SetupError> data_folder();
// The same from the given environment.
std::expected<std::filesystem::path, errors::SetupError> data_folder(const EnvLookup& env);

// data folder + "share-" + hex + ".lock"
std::filesystem::path share_lock_path(const std::filesystem::path& data_folder, const CofferId& coffer_id);
// data folder + "download-" + hex + ".lock"
std::filesystem::path download_lock_path(const std::filesystem::path& data_folder, const CofferId& coffer_id);
// data folder + "sent" + hex. Creates nothing.
std::filesystem::path sent_folder_path(const std::filesystem::path& data_folder, const CofferId& coffer_id);

inline constexpr std::string_view setup_lock_name = "setup.lock";
inline constexpr std::string_view node_key_lock_name = "node-key.lock";

}  // namespace lumbrel_core::locks

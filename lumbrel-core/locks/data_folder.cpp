/*
 * Chooses the data folder from environment variables and derives the lock file and sent folder
 * paths from a coffer's hexadecimal id. The overload without arguments only wraps the process
 * environment in a lookup; the other holds the order of choice, so a caller can supply an
 * environment of its own.
 */
#include "lumbrel-core/locks/data_folder.hpp"

#include <cstdlib>

namespace lumbrel_core::locks {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::filesystem::path, errors::SetupError> data_folder() {
  return data_folder([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::expected<std::filesystem::path, errors::SetupError> data_folder(const EnvLookup& env) {
  if (auto dir = non_empty(env, "LUMBREL_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto local = non_empty(env, "LOCALAPPDATA")) return std::filesystem::path(*local) / "Lumbrel";
  // A relative value falls through to HOME, while a relative LUMBREL_DATA_DIR is taken as it
  // stands.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "Lumbrel";
  }
  if (auto home = non_empty(env, "HOME")) return std::filesystem::path(*home) / ".local" / "share" / "Lumbrel";
  // Reached only when none of the four variables gave a usable value.
  return std::unexpected(errors::SetupError(errors::SetupError::NoHome{"%LOCALAPPDATA%"}));
}

std::filesystem::path share_lock_path(const std::filesystem::path& data_folder, const CofferId& coffer_id) {
  return data_folder / ("share-" + coffer_id.to_hex() + ".lock");
}

std::filesystem::path download_lock_path(const std::filesystem::path& data_folder, const CofferId& coffer_id) {
  return data_folder / ("download-" + coffer_id.to_hex() + ".lock");
}

std::filesystem::path sent_folder_path(const std::filesystem::path& data_folder, const CofferId& coffer_id) {
  return data_folder / "sent" / coffer_id.to_hex();
}

}  // namespace lumbrel_core::locks

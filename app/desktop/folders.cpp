#include "app/desktop/folders.hpp"

namespace lumbrel_app::desktop {

namespace {

// Only $HOME names the user's home here; the account record is not asked,
// so an unset variable is told rather than guessed around.
std::optional<std::filesystem::path> home_variable(const platform::desktop::EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_folder(const platform::desktop::EnvLookup& env) {
  auto home = home_variable(env);
  if (!home) return std::unexpected(std::string(no_home_folder));
  return *home / "Lumbrel";
}

std::expected<ReceiveFolder, std::string> default_receive_folder(std::optional<std::filesystem::path> given,
                                                                 const platform::desktop::EnvLookup& env) {
  if (given) return ReceiveFolder{std::move(*given), true};
  if (!home_variable(env)) return std::unexpected(std::string(no_home_for_receiving));
  auto downloads = platform::desktop::download_folder(env);
  if (!downloads) return std::unexpected(std::string(no_home_for_receiving));
  return ReceiveFolder{std::move(*downloads), false};
}

}  // namespace lumbrel_app::desktop

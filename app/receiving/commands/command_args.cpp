/*
 * Turns the text of command arguments into checked values: a bad coffer id is answered here on the
 * invocation, while a bad folder comes back as words for the caller.
 */
#include "app/receiving/commands/command_args.hpp"

#include "app/commands/coffer_arg.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/receiving/commands/name_folder.hpp"
#include "platform/fs/normal_path.hpp"

namespace lumbrel_app::receiving::commands {

std::optional<CofferId> coffer_id_arg(platform::shell::Invocation& inv) {
  auto id = lumbrel_app::commands::required_coffer_id(inv);
  if (!id) {
    inv.reject(id.error());
    return std::nullopt;
  }
  return *id;
}

std::expected<std::filesystem::path, std::string_view> folder_arg(std::string_view text) {
  // Control characters are looked for first, so a path with both a NUL and ".." is refused for the
  // NUL.
  if (platform::fs::holds_c0_control(text)) return std::unexpected(folder_name_unusable);
  auto normal = platform::fs::normal_path(text);
  if (!normal || !normal->is_absolute()) return std::unexpected(not_a_full_path);
  return std::move(*normal);
}

}  // namespace lumbrel_app::receiving::commands

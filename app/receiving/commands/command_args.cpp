#include "app/receiving/commands/command_args.hpp"

#include "app/commands/coffer_arg.hpp"

namespace lumbrel_app::receiving::commands {

std::optional<CofferId> coffer_id_arg(platform::shell::Invocation& inv) {
  auto id = lumbrel_app::commands::required_coffer_id(inv);
  if (!id) {
    inv.reject(id.error());
    return std::nullopt;
  }
  return *id;
}

bool is_full_path(const std::filesystem::path& folder) { return folder.is_absolute(); }

}  // namespace lumbrel_app::receiving::commands

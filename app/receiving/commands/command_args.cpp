#include "app/receiving/commands/command_args.hpp"

#include "app/receiving/words/coffer_id_text.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::receiving::commands {

std::optional<CofferId> coffer_id_arg(platform::shell::Invocation& inv) {
  auto text = platform::shell::required_arg<std::string>(inv, "cofferId", platform::shell::decode_string);
  if (!text) {
    inv.reject(text.error());
    return std::nullopt;
  }
  auto id = parse_coffer_id(*text);
  if (!id) {
    inv.reject(id.error());
    return std::nullopt;
  }
  return *id;
}

bool is_full_path(const std::filesystem::path& folder) { return folder.is_absolute(); }

}  // namespace lumbrel_app::receiving::commands

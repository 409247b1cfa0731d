#include "app/receiving/commands/preview_add.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/receiving/commands/command_args.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/receiving/preview/preview.hpp"
#include "app/receiving/tree/tree.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::receiving::commands {

asio::awaitable<void> preview_link_command(platform::shell::Invocation inv) {
  auto text = platform::shell::required_arg<std::string>(inv, "text", platform::shell::decode_string);
  if (!text) {
    inv.reject(text.error());
    co_return;
  }
  auto parent = platform::shell::optional_arg<std::string>(inv, "parent", platform::shell::decode_string);
  if (!parent) {
    inv.reject(parent.error());
    co_return;
  }
  std::optional<std::filesystem::path> folder;
  if (*parent) {
    folder.emplace(**parent);
    if (!is_full_path(*folder)) {
      inv.reject(std::string(not_a_full_path));
      co_return;
    }
  }
  auto preview = co_await preview::preview_received_link(inv.app(), std::move(*text), std::move(folder));
  if (!preview) {
    inv.reject(std::move(preview.error()));
    co_return;
  }
  inv.resolve(tree::link_preview_json(*preview));
}

}  // namespace lumbrel_app::receiving::commands

/*
 * Reads the argument in two stages: first as a string, then as a coffer id, passing on the error
 * text of whichever stage fails. Both functions share one key and one parser, so they differ only
 * in how they treat an absent argument.
 */
#include "app/commands/coffer_arg.hpp"

#include "app/receiving/words/coffer_id_text.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::commands {

namespace {
constexpr std::string_view key = "cofferId";
}

std::expected<std::optional<lumbrel_core::base::CofferId>, std::string> optional_coffer_id(const Invocation& inv) {
  auto text = platform::shell::optional_arg<std::string>(inv, key, platform::shell::decode_string);
  if (!text) return std::unexpected(text.error());
  // An absent argument is a success with nothing in it, kept apart from the errors on either side.
  if (!*text) return std::optional<lumbrel_core::base::CofferId>{};
  auto id = receiving::parse_coffer_id(**text);
  if (!id) return std::unexpected(id.error());
  return std::optional<lumbrel_core::base::CofferId>(*id);
}

std::expected<lumbrel_core::base::CofferId, std::string> required_coffer_id(const Invocation& inv) {
  auto text = platform::shell::required_arg<std::string>(inv, key, platform::shell::decode_string);
  if (!text) return std::unexpected(text.error());
  return receiving::parse_coffer_id(*text);
}

}  // namespace lumbrel_app::commands

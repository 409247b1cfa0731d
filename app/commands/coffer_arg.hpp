// The "cofferId" argument, read the one way every command that names a
// coffer reads it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/commands/table.hpp"
#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_app::commands {

// None when the argument is absent or null; the parser's words when it is
// not a coffer id.
std::expected<std::optional<lumbrel_core::base::CofferId>, std::string> optional_coffer_id(const Invocation& inv);
// The same, refusing an absent or null argument as the shell's glue does.
std::expected<lumbrel_core::base::CofferId, std::string> required_coffer_id(const Invocation& inv);

}  // namespace lumbrel_app::commands

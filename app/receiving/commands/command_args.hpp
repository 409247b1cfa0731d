// Reading the arguments every receiving command shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

using lumbrel_core::base::CofferId;

// `cofferId` through `parse_coffer_id`; on failure the invocation is
// answered (the shell's argument error, or "not a coffer id") and none is
// given back.
std::optional<CofferId> coffer_id_arg(platform::shell::Invocation& inv);

// A folder the page gives (`parent`, `folder`, `into`): a relative one would
// be taken against the working folder, so it is refused.
bool is_full_path(const std::filesystem::path& folder);

}  // namespace lumbrel_app::receiving::commands

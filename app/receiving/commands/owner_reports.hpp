// Telling a received coffer's owner that this reader paused or forgot it.
// Never fails towards its caller: what goes wrong is logged.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

// `state`: "paused" or "forgotten".
asio::awaitable<void> tell_owner(platform::shell::AppHandle app, lumbrel_core::base::CofferId coffer_id,
                                 std::string_view state);

}  // namespace lumbrel_app::receiving::commands

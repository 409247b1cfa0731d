// Previewing a pasted link and adding the coffer it names: the page's
// arguments are read here, and the work is the received coffers'.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

asio::awaitable<void> preview_link_command(platform::shell::Invocation inv);
asio::awaitable<void> add_received_command(platform::shell::Invocation inv);

}  // namespace lumbrel_app::receiving::commands

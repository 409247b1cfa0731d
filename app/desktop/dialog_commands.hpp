// The commands behind the confirmation windows: opening one, quitting, and
// the notice that the program stays open after its main window closed.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "app/commands/table.hpp"

namespace lumbrel_app::desktop {

// Hides every window but the confirmations, stops sharing and receiving
// (each bounded by `limit`), then lets the program end with code 0.
asio::awaitable<void> quit(platform::shell::AppHandle app, std::chrono::milliseconds limit);

void add_dialog_commands(commands::CommandTable& table);
// What the stop and quit confirmations show, and their two answers about
// one coffer's sharing.
void add_confirm_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::desktop

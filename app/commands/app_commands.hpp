// The commands of start-up and dispatch itself: the application's problem
// (read, dismiss), a link on the clipboard, the about window's view and
// links, minimizing the main window, and the local-network settings.
#pragma once

#include <string_view>

#include "app/commands/table.hpp"

namespace lumbrel_app::commands {

// The product's settings.
inline constexpr std::string_view site_address = "https://lumbrel.app";
inline constexpr std::string_view licence_address = "https://lumbrel.app/licence";
inline constexpr std::string_view contact_address = "hello@lumbrel.app";
inline constexpr std::string_view copyright_notice = "\xc2\xa9 2026 the Lumbrel authors";

inline constexpr std::string_view local_network_settings_failure =
    "System Settings could not be opened: open it, then Privacy & Security, then Local Network.";

void add_app_commands(CommandTable& table);

}  // namespace lumbrel_app::commands

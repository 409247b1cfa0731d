// The page's commands about the application as a whole: what the main
// window shows first, the about window, the first-run steps.
#pragma once

#include "app/commands/table.hpp"

namespace lumbrel_app::desktop {

inline constexpr std::string_view platform_word = "linux";

void add_desktop_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::desktop

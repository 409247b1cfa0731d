// The rows of the command table for the receiving side.
#pragma once

#include "app/commands/table.hpp"

namespace lumbrel_app::receiving::commands {

void add_receiving_commands(lumbrel_app::commands::CommandTable& table);

}  // namespace lumbrel_app::receiving::commands

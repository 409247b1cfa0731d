// The sending side's commands: choose_paths, check_send, measure, send and
// link_paths. Each decodes its own arguments, runs its work on the pool for
// blocking work and answers the page.
#pragma once

#include "app/commands/table.hpp"

namespace lumbrel_app::send {

inline constexpr std::uint64_t measure_step_files = 500;

void add_send_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::send

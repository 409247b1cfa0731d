#include "app/receiving/commands/receiving_commands.hpp"

#include "app/receiving/list/received.hpp"

namespace lumbrel_app::receiving::commands {

using lumbrel_app::commands::task_command;

void add_receiving_commands(lumbrel_app::commands::CommandTable& table) {
  table.add(task_command("received", list::received_command));
}

}  // namespace lumbrel_app::receiving::commands

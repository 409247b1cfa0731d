#include "app/receiving/commands/receiving_commands.hpp"

#include "app/receiving/commands/name_folder.hpp"

namespace lumbrel_app::receiving::commands {

using lumbrel_app::commands::task_command;

void add_receiving_commands(lumbrel_app::commands::CommandTable& table) {
  table.add(task_command("receiver_name", receiver_name_command));
  table.add(task_command("set_receiver_name", set_receiver_name_command));
  table.add(task_command("choose_folder", choose_folder_command));
  table.add(task_command("open_received_folder", open_received_folder_command));
}

}  // namespace lumbrel_app::receiving::commands

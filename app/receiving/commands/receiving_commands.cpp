/*
 * Binds the receiving side's command names to the handlers that run them, wrapping each with
 * task_command before it goes into the table. Nothing runs here; a handler starts only when its
 * name is called.
 */
#include "app/receiving/commands/receiving_commands.hpp"

#include "app/receiving/commands/life.hpp"
#include "app/receiving/commands/name_folder.hpp"
#include "app/receiving/commands/preview_add.hpp"

namespace lumbrel_app::receiving::commands {

using lumbrel_app::commands::task_command;

// The strings are what callers send, as in `received` or `add_received`, so renaming one here
// breaks its callers without a compile error. A new receiving command can be called only once it
// has a row here.
void add_receiving_commands(lumbrel_app::commands::CommandTable& table) {
  table.add(task_command("preview_link", preview_link_command));
  table.add(task_command("add_received", add_received_command));
  table.add(task_command("received", received_command));
  table.add(task_command("pause_received", pause_received_command));
  table.add(task_command("resume_received", resume_received_command));
  table.add(task_command("forget_received_coffer", forget_received_coffer_command));
  table.add(task_command("choose_what_to_get", choose_what_to_get_command));
  table.add(task_command("received_contents", received_contents_command));
  table.add(task_command("move_received", move_received_command));
  table.add(task_command("wait_for_link", wait_for_link_command));
  table.add(task_command("receiver_name", receiver_name_command));
  table.add(task_command("set_receiver_name", set_receiver_name_command));
  table.add(task_command("choose_folder", choose_folder_command));
  table.add(task_command("open_received_folder", open_received_folder_command));
}

}  // namespace lumbrel_app::receiving::commands

// The program's run: the set-up step, the run and window events, the second
// start, and the seams this build starts with.
//
// Threading: the handlers run on the shell's main thread and stay short;
// everything longer is a task.
#pragma once

#include <expected>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/table.hpp"
#include "app/state/app_state.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::program {

using platform::shell::AppHandle;

// Whether an argument after the program's path is exactly "--autostarted".
bool started_at_login(const std::vector<std::string>& args);

std::expected<void, std::string> setup_app(AppHandle& app);
void on_run_event(const AppHandle& app, platform::shell::RunEvent& event);
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args);

// Blocks the calling (main) thread until sharing and then receiving are
// stopped, each within `limit` (12 s each for the real exit).
void stop_everything(const AppHandle& app, std::chrono::milliseconds limit);

// Every command this build answers, from each subsystem's rows.
std::shared_ptr<commands::CommandTable> make_command_table();

// The seams this build starts with: serving that idles, a desktop without
// tray or drive letters; the received coffers' holder.
state::Seams default_seams();
std::shared_ptr<state::Receivers> default_receivers();

}  // namespace lumbrel_app::program

// What ends the program from outside besides its own quit: the signals
// SIGTERM, SIGINT and SIGHUP, the end of the desktop session (the session
// manager's EndSession or Stop, over the session bus) and the system's
// shutdown (the login manager's PrepareForShutdown, over the system bus).
// Each becomes one call of `ending`, so that the program stops in order; a
// second signal after the first ends the process at once, by the signal's
// own default action. A bus or service that is not there is not watched.
//
// While the program runs it holds a delay lock of the login manager, so a
// shutdown waits (as long as the system allows) for the program to end.
//
// Threading: the watch runs on a thread of its own; `ending` is called
// there. Process-wide: started at most once.
#pragma once

#include <functional>
#include <string>

namespace platform::shell {

// Installs the signal handlers and starts the watch. `product` is the
// program's name as the login manager shows who delays a shutdown, `app_id`
// its identifier for the session manager.
void watch_program_end(std::string product, std::string app_id, std::function<void()> ending);

// Just before the process ends: tells the session manager, when it asked
// the program to end, that it may go on.
void program_ends();

}  // namespace platform::shell

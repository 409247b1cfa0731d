// Whether the session has somewhere to show tray icons: a StatusNotifier
// watcher on the session bus that says a host is registered with it.
//
// Threading: blocking (one bus round trip, at most `limit`); any thread.
#pragma once

#include <chrono>

namespace platform::desktop {

// A session bus the process can reach without starting one: its address is
// given, or the user's bus socket is in the runtime folder. Without one, the
// bus library would try to launch a bus of its own.
bool session_bus_known();

bool status_notifier_host_present(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace platform::desktop

// Whether the session has somewhere to show tray icons: a StatusNotifier
// watcher on the session bus that says a host is registered with it.
//
// Threading: blocking (one bus round trip, at most `limit`); any thread.
#pragma once

#include <chrono>

namespace platform::desktop {

bool status_notifier_host_present(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace platform::desktop

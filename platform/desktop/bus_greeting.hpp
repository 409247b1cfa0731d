// The process's connection to a message bus, greeted within a limit.
//
// The bus library keeps one connection per bus for the whole process, and a
// thread's first use of a bus waits for a greeting already under way on
// another thread. Made without a limit, a greeting to a bus that takes the
// connection and never answers holds every later first user for ever (the
// secret store's calls on the blocking pool among them). So each first use of
// a bus in the program goes through here.
//
// Threading: blocking (at most `limit`, after any greeting it waits for);
// any thread.
#pragma once

#include <gio/gio.h>

#include <chrono>

namespace platform::desktop {

// The bus of `type` (a reference the caller releases), or null when it could
// not be reached or gave no greeting within `limit`.
GDBusConnection* bus_within(GBusType type, std::chrono::milliseconds limit);

}  // namespace platform::desktop

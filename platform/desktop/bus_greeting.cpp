/*
 * Gets the shared connection under a time limit and reports a failure only as null.
 */
#include "platform/desktop/bus_greeting.hpp"

#include "platform/gio/call_limit.hpp"

namespace platform::desktop {

GDBusConnection* bus_within(GBusType type, std::chrono::milliseconds limit) {
  const gio::CallLimit call_limit(limit);
  return g_bus_get_sync(type, call_limit.cancellable(), nullptr);
}

}  // namespace platform::desktop

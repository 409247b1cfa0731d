/*
 * Asks the session bus whether a tray host is registered, first making sure there is a bus to ask.
 * A missing bus, a failed call or an answer of another type ends as false.
 */
#include "platform/desktop/status_notifier.hpp"

#include <gio/gio.h>

#include "platform/desktop/bus_greeting.hpp"

namespace platform::desktop {

// An empty variable counts as unset. For the socket only its existence is checked, not whether a
// bus answers on it.
bool session_bus_known() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  gchar* socket = g_build_filename(runtime, "bus", nullptr);
  bool there = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return there;
}

bool status_notifier_host_present(std::chrono::milliseconds limit) {
  // Without one, the bus library would try to launch a bus of its own.
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = bus_within(G_BUS_TYPE_SESSION, limit);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because reading a boolean from a value of another type is an error
  // in GLib.
  bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

}  // namespace platform::desktop

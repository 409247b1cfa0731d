#include "platform/desktop/theme.hpp"

#include <gio/gio.h>

#include <optional>

#include "platform/desktop/bus_greeting.hpp"
#include "platform/desktop/status_notifier.hpp"

namespace platform::desktop {

namespace {

// The portal's answer: 0 no preference, 1 dark, 2 light; none without one.
// `bus_silent` is set when the session bus is named but gave no greeting.
std::optional<std::uint32_t> portal_color_scheme(std::chrono::milliseconds limit, bool& bus_silent) {
  if (!session_bus_known()) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = bus_within(G_BUS_TYPE_SESSION, limit);
  if (!bus) {
    bus_silent = true;
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Older portals wrap the value once more.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

bool settings_prefer_light() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return false;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* scheme = g_settings_get_string(settings, "color-scheme");
  const bool light = g_strcmp0(scheme, "prefer-light") == 0;
  g_free(scheme);
  g_object_unref(settings);
  return light;
}

}  // namespace

bool desktop_prefers_light(std::chrono::milliseconds limit) {
  bool bus_silent = false;
  if (auto scheme = portal_color_scheme(limit, bus_silent)) return *scheme == 2;
  // The settings backend greets that same bus on a thread of its own with no
  // limit, and every later first user of the bus (the secret store among them)
  // would wait behind that greeting for ever.
  if (bus_silent) return false;
  return settings_prefer_light();
}

}  // namespace platform::desktop

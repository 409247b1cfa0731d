/*
 * Takes the inhibitor in three steps, each failing with its own text: reach the system bus, call
 * Inhibit, take the descriptor out of the reply's list.
 */
#include "platform/desktop/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/gio/call_limit.hpp"

namespace platform::desktop {

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak and
    // keep its request alive.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SleepInhibitor, std::string> inhibit_sleep(std::string_view who, std::string_view why) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  {
    // A system bus that takes the connection and never greets would hold this
    // pool thread, and every later first use of that bus, for ever.
    const gio::CallLimit limit(std::chrono::seconds(5));
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, limit.cancellable(), &error);
    if (bus == nullptr) {
      // The limit is asked first, since a cancelled call also sets an error whose text would speak
      // only of cancellation.
      std::string text = limit.passed() ? "the system bus gave no answer within " + limit.text()
                         : error       ? error->message
                                       : "the system bus is not there";
      if (error) g_error_free(error);
      return std::unexpected(text);
    }
  }
  const std::string w(who);
  const std::string y(why);
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", w.c_str(), y.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error ? error->message : "the login manager did not answer";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  gint32 index = -1;
  // The "h" in the reply is an index into the descriptor list, not a descriptor.
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The list hands out a duplicate, which stays open after the list is released and which the
  // caller must close.
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) {
    std::string text = error ? error->message : "the login manager gave no inhibitor";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return SleepInhibitor(fd);
}

}  // namespace platform::desktop

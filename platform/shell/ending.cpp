/*
 * Turns end signals and D-Bus messages into calls of one callback, made on a detached watch
 * thread. The first signal puts a byte into a pipe; the thread's GLib loop reads it and calls
 * `ending`, and the same loop delivers the login and session managers' signals. The Watch object
 * is shared with the caller of program_ends, and its mutex guards the fields that change after the
 * start. watch_program_end must come first: without it program_ends does nothing. At the end
 * program_ends gives up the delay lock and answers a pending EndSession.
 */
#include "platform/shell/ending.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/desktop/bus_greeting.hpp"

namespace platform::shell {

namespace {

constexpr const char* login_name = "org.freedesktop.login1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* login_manager = "org.freedesktop.login1.Manager";
constexpr const char* session_name = "org.gnome.SessionManager";
constexpr const char* session_client = "org.gnome.SessionManager.ClientPrivate";

int signal_pipe[2] = {-1, -1};
std::atomic<int> signals_seen{0};

// The count is shared by the handled signals, so a SIGINT after a SIGTERM is already the second.
// Only async-signal-safe calls belong here: no locks, no allocation, no GLib.
void on_end_signal(int sig) {
  if (signals_seen.fetch_add(1) > 0) {
    // The second signal: its default action ends the process once this
    // handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

struct Watch {
  std::string product;
  std::string app_id;
  std::function<void()> ending;
  std::mutex m;
  GDBusConnection* session = nullptr;
  // The session manager's name for this program, once registered.
  std::string client;
  bool end_session_asked = false;
  int delay_lock = -1;
};

// Not deleted once set: the detached thread and the bus callbacks keep the raw pointer.
Watch* watch = nullptr;

void on_shutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  gboolean starting = FALSE;
  // The signal carries true before a shutdown and false after it, so only true counts. Arguments
  // of another type leave `starting` false, as g_variant_get needs a matching format.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
  if (starting) static_cast<Watch*>(data)->ending();
}

void answer_end_session(GDBusConnection* bus, const std::string& client, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(bus, session_name, client.c_str(), session_client,
                                                "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void on_client_signal(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*, const gchar* member,
                      GVariant*, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  std::string client;
  {
    std::lock_guard lk(w->m);
    client = w->client;
  }
  // The subscription names no object path, so signals meant for other clients can arrive here;
  // only this client's own path is let through.
  if (client.empty() || client != path) return;
  const std::string_view what(member);
  if (what == "QueryEndSession") {
    // Nothing keeps the session from ending: the program stops in order.
    answer_end_session(bus, client, 5000);
  } else if (what == "EndSession") {
    {
      std::lock_guard lk(w->m);
      w->end_session_asked = true;
    }
    // Called with the mutex released: program_ends locks it too and would hang if `ending` led
    // there on this thread.
    w->ending();
  } else if (what == "Stop") {
    w->ending();
  }
}

constexpr std::chrono::milliseconds greeting_limit{5000};

// The login manager: its shutdown signal and a delay lock.
void watch_shutdown(Watch& w) {
  // Bounded: this thread must get to its loop, which takes the end signals.
  GDBusConnection* bus = platform::desktop::bus_within(G_BUS_TYPE_SYSTEM, greeting_limit);
  if (bus == nullptr) return;
  g_dbus_connection_signal_subscribe(bus, login_name, login_manager, "PrepareForShutdown", login_path, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_shutdown, &w, nullptr);
  GUnixFDList* fds = nullptr;
  const std::string why = w.product + " stops sharing and receiving in order";
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, login_name, login_path, login_manager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", w.product.c_str(), why.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &fds, nullptr, nullptr);
  if (reply == nullptr) return;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (fds == nullptr) return;
  // This is a duplicate, so it stays open when the list closes its own descriptors. The delay lock
  // lasts as long as it is open.
  const int fd = g_unix_fd_list_get(fds, index, nullptr);
  g_object_unref(fds);
  std::lock_guard lk(w.m);
  w.delay_lock = fd;
}

// The session manager: registered as its client, its requests to end.
void watch_session(Watch& w) {
  GDBusConnection* bus = platform::desktop::bus_within(G_BUS_TYPE_SESSION, greeting_limit);
  if (bus == nullptr) return;
  // Subscribed before registering, so no request after the registration is missed.
  g_dbus_connection_signal_subscribe(bus, session_name, session_client, nullptr, nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, &w, nullptr);
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, session_name, "/org/gnome/SessionManager", session_name, "RegisterClient",
      g_variant_new("(ss)", w.app_id.c_str(), startup != nullptr ? startup : ""), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (reply == nullptr) return;
  const gchar* client = nullptr;
  g_variant_get(reply, "(&o)", &client);
  std::lock_guard lk(w.m);
  // `client` points into `reply`, so this copy must be made before the unref.
  w.client = client;
  w.session = bus;
  g_variant_unref(reply);
}

gboolean on_signal_byte(gint fd, GIOCondition, gpointer data) {
  char byte = 0;
  if (::read(fd, &byte, 1) == 1) static_cast<Watch*>(data)->ending();
  return G_SOURCE_CONTINUE;
}

void run_watch(Watch& w) {
  pthread_setname_np(pthread_self(), "shell-ending");
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing,
  // so this push must come before watch_shutdown and watch_session.
  g_main_context_push_thread_default(context);
  // A signal that arrives during the bus set-up below leaves its byte in the pipe for the loop to
  // find.
  GSource* signals = g_unix_fd_source_new(signal_pipe[0], G_IO_IN);
  g_source_set_callback(signals, G_SOURCE_FUNC(on_signal_byte), &w, nullptr);
  g_source_attach(signals, context);
  watch_shutdown(w);
  watch_session(w);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

}  // namespace

void watch_program_end(std::string product, std::string app_id, std::function<void()> ending) {
  if (watch != nullptr) return;
  // The handlers write to this pipe, so it must exist before they are installed. On failure
  // `watch` stays null and no handler is installed.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  watch = new Watch{};
  watch->product = std::move(product);
  watch->app_id = std::move(app_id);
  watch->ending = std::move(ending);
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::thread([w = watch] { run_watch(*w); }).detach();
}

void program_ends() {
  if (watch == nullptr) return;
  GDBusConnection* session = nullptr;
  std::string client;
  {
    std::lock_guard lk(watch->m);
    // Closing the descriptor lets a waiting shutdown go on. The exchange leaves -1, so a second
    // call cannot close a number that has been reused since.
    if (watch->delay_lock >= 0) ::close(std::exchange(watch->delay_lock, -1));
    if (watch->end_session_asked) {
      session = watch->session;
      client = watch->client;
    }
  }
  // Waits at most one second, and outside the mutex; QueryEndSession allows five.
  if (session != nullptr) answer_end_session(session, client, 1000);
}

}  // namespace platform::shell

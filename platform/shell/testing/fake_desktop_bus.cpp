/*
 * Starts a private dbus-daemon as a child, connects to it and owns the two service names there, so
 * a program pointed at its address talks to the test. One thread runs a GLib main loop on which
 * the program's method calls arrive; `on_call` notes them in `State` under its mutex and wakes the
 * waiting test thread. Signals go the other way, sent from the test's thread over the same
 * connection. The constructor returns only when the services can be reached, and the destructor
 * stops the loop before releasing what it uses.
 */
#include "platform/shell/testing/fake_desktop_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/shell/testing/child.hpp"

namespace platform::shell::testing {

namespace {

constexpr const char* client_path = "/org/gnome/SessionManager/Client1";

// The constructor picks these interfaces by position (0, 1, 2), so their order must be kept. GDBus
// turns down calls whose method or argument types do not match this text, which lets `on_call`
// unpack parameters without checking them. Emitted signals are not checked against it and need no
// entry.
constexpr const char* services = R"(<node>
  <interface name='org.gnome.SessionManager'>
    <method name='RegisterClient'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='o' direction='out'/>
    </method>
  </interface>
  <interface name='org.gnome.SessionManager.ClientPrivate'>
    <method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='h' direction='out'/>
    </method>
  </interface>
</node>)";

}  // namespace

// The connection, context and loop are created on the service thread and released by the
// destructor after the join. The mutex guards the fields declared below it; those above are set
// before the constructor returns. The daemon is destroyed with this struct, so it outlives the
// connection.
struct FakeDesktopBus::State {
  std::unique_ptr<Child> daemon;
  std::string address;
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  mutable std::mutex m;
  std::condition_variable changed;
  std::string registered_as;
  bool inhibited = false;
  // Counts only the answers that agreed; a refusal is replied to but not counted.
  int answers = 0;
  // The read end of the pipe whose other end the program holds as its lock.
  int delay_lock = -1;

  // `pred` runs with `m` held, so it must read the fields directly; calling a method that locks,
  // such as `registered_as()`, would block.
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lk(m);
    return changed.wait_for(lk, limit, pred);
  }

  // A null destination broadcasts to every subscriber on the bus. The flush blocks until the
  // signal has left this process, so the test can start its wait straight after. Takes over a
  // floating `parameters`; null means a signal without arguments.
  void emit(const char* path, const char* iface, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // Runs on the service thread for all three objects. The method name alone selects the case, as
  // no two interfaces share one. Every case must reply, or the program's call would hang until its
  // timeout.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    const std::string_view what(method);
    if (what == "RegisterClient") {
      const gchar* app_id = nullptr;
      const gchar* startup = nullptr;
      // The & in the format borrows the strings from `parameters`, so nothing is freed here and
      // the id is copied into `registered_as` before the call ends.
      g_variant_get(parameters, "(&s&s)", &app_id, &startup);
      {
        std::lock_guard lk(s->m);
        s->registered_as = app_id;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client_path));
    } else if (what == "EndSessionResponse") {
      gboolean ok = FALSE;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      {
        std::lock_guard lk(s->m);
        if (ok) ++s->answers;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (what == "Inhibit") {
      int ends[2];
      // Close-on-exec keeps both ends out of programs the test starts; an inherited write end
      // would keep the pipe open after the program let go of its lock.
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
      }
      GUnixFDList* fds = g_unix_fd_list_new();
      // The list stores a duplicate of the descriptor, so this process's own write end is closed
      // at once. Once the reply is sent, the program's copy is the one that keeps the pipe open.
      g_unix_fd_list_append(fds, ends[1], nullptr);
      ::close(ends[1]);
      // The 0 is not a descriptor but an index into the list sent along: its first and only entry.
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
      g_object_unref(fds);
      // Both fields change under one lock, so a test that saw `inhibited` through `wait_watched`
      // also finds the read end in `delay_lock`.
      std::lock_guard lk(s->m);
      s->delay_lock = ends[0];
      s->inhibited = true;
    }
    s->changed.notify_all();
  }
};

FakeDesktopBus::FakeDesktopBus() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  ChildOptions daemon;
  // Without forking, the daemon stays the very process that `Child` started and can end. It prints
  // its address on standard output, where `next` hands it over as a string because the line is not
  // JSON.
  daemon.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
  s.daemon = std::make_unique<Child>(daemon);
  const auto line = s.daemon->next(10s);
  if (!line || !line->is_string()) throw std::runtime_error("the private bus did not start");
  s.address = line->get<std::string>();

  // Carries the outcome of the setup: an empty string for success, otherwise the error. The thread
  // may use `ready` by reference because the constructor stays blocked on the future until it is
  // set.
  std::promise<std::string> ready;
  auto started = ready.get_future();
  s.thread = std::thread([&s, &ready] {
    s.context = g_main_context_new();
    // GDBus delivers calls to the context that was the thread's default when the object was
    // registered. This must therefore come before the registrations, or `on_call` would not run on
    // this loop.
    g_main_context_push_thread_default(s.context);
    GError* error = nullptr;
    s.bus = g_dbus_connection_new_for_address_sync(
        s.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (s.bus == nullptr) {
      ready.set_value(error ? error->message : "no connection");
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(services, nullptr);
    static const GDBusInterfaceVTable vtable{&State::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(s.bus, "/org/gnome/SessionManager", node->interfaces[0], &vtable, &s, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(s.bus, client_path, node->interfaces[1], &vtable, &s, nullptr, nullptr);
    g_dbus_connection_register_object(s.bus, "/org/freedesktop/login1", node->interfaces[2], &vtable, &s, nullptr,
                                      nullptr);
    // The names are requested after the objects are registered, so a program that sees a name on
    // the bus finds its object already there.
    for (const char* name : {"org.gnome.SessionManager", "org.freedesktop.login1"}) {
      GVariant* got = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (got != nullptr) g_variant_unref(got);
    }
    s.loop = g_main_loop_new(s.context, FALSE);
    // Set after `loop` and `bus` are stored, so the test's thread sees both once the constructor
    // goes on. Calls that arrive before the loop runs wait in the context.
    ready.set_value("");
    g_main_loop_run(s.loop);
    g_dbus_node_info_unref(node);
  });
  const std::string failure = started.get();
  if (!failure.empty()) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so the thread is joined first.
    s.thread.join();
    throw std::runtime_error("the private bus cannot be used: " + failure);
  }
}

FakeDesktopBus::~FakeDesktopBus() {
  auto& s = *state_;
  if (s.loop != nullptr) {
    // Quits from inside the loop's own context. Even if `g_main_loop_run` has not been entered
    // yet, the request waits there and takes effect once it runs, whereas a direct quit could come
    // too early and be lost.
    g_main_context_invoke(
        s.context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return gboolean(G_SOURCE_REMOVE);
        },
        s.loop);
  }
  // The join comes before the releases below: the thread uses the connection, loop and context
  // until it returns.
  if (s.thread.joinable()) s.thread.join();
  if (s.bus != nullptr) g_object_unref(s.bus);
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
  if (s.delay_lock >= 0) ::close(s.delay_lock);
}

const std::string& FakeDesktopBus::address() const { return state_->address; }

bool FakeDesktopBus::wait_watched(std::chrono::milliseconds limit) {
  return state_->wait(limit, [this] { return !state_->registered_as.empty() && state_->inhibited; });
}

std::string FakeDesktopBus::registered_as() const {
  std::lock_guard lk(state_->m);
  return state_->registered_as;
}

void FakeDesktopBus::query_end_session() {
  state_->emit(client_path, "org.gnome.SessionManager.ClientPrivate", "QueryEndSession", g_variant_new("(u)", 0u));
}
void FakeDesktopBus::end_session() {
  state_->emit(client_path, "org.gnome.SessionManager.ClientPrivate", "EndSession", g_variant_new("(u)", 0u));
}
void FakeDesktopBus::stop() { state_->emit(client_path, "org.gnome.SessionManager.ClientPrivate", "Stop", nullptr); }
void FakeDesktopBus::prepare_for_shutdown() {
  state_->emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
               g_variant_new("(b)", TRUE));
}

// The count runs from the start of the bus: after one agreed answer, waiting for a second needs
// `count` = 2.
bool FakeDesktopBus::wait_answers(int count, std::chrono::milliseconds limit) {
  return state_->wait(limit, [this, count] { return state_->answers >= count; });
}

bool FakeDesktopBus::wait_delay_lock_released(std::chrono::milliseconds limit) {
  int fd = -1;
  {
    std::lock_guard lk(state_->m);
    fd = state_->delay_lock;
  }
  // Without a lock taken there is nothing to release, so this fails at once; poll ignores negative
  // descriptors and would sit out the whole limit.
  if (fd < 0) return false;
  // The pipe ends when the last holder of its other end lets go.
  pollfd p{fd, POLLIN, 0};
  // Nothing is read from the pipe: POLLHUP on the read end reports that no write end is left,
  // while data alone would not count as a release. A poll that reaches the limit returns 0, which
  // gives false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLHUP) != 0;
}

}  // namespace platform::shell::testing

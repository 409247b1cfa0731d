/*
 * Joins the program's handlers to a backend's event loop through one shared `AppCore`, which the
 * builder fills and the handles point to. `Builder::run` gives the core to the backend as its
 * `Host`; the backend reports invocations and window events to it, and the core passes them to the
 * registered handlers. Calls from handles go the other way, window operations through `on_main`.
 * An exit request goes through `request_exit`, where a handler can stop it, and then
 * `end_process`. Handlers are stored without a lock, so they must be set before the loop runs.
 */
#include "platform/shell/shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "platform/shell/single_instance.hpp"

namespace platform::shell {

// How long an operation from another thread waits for the main thread.
constexpr auto main_thread_wait = std::chrono::seconds(5);

struct AppCore final : Host {
  AppCore(Config c, platform::runtime::Handle rt) : config(std::move(c)), runtime(std::move(rt)) {}

  Config config;
  platform::runtime::Handle runtime;
  std::vector<std::string> args;
  std::unique_ptr<Backend> backend;
  // Weak, since a shared pointer to itself would keep the core alive for ever. The `Builder`
  // constructor sets it, and `handle` depends on that.
  std::weak_ptr<AppCore> self;

  // Guards `states` only; the other fields are read without a lock.
  std::mutex states_m;
  std::map<std::type_index, std::shared_ptr<void>> states;

  Builder::SetupHook setup;
  Builder::InvokeHandler invoke;
  Builder::WindowEventHandler window_events;
  Builder::RunEventHandler run_events;
  std::map<std::string, Builder::PluginCommand, std::less<>> plugins;
  std::optional<SingleInstance> single;
  std::unique_ptr<InstanceGuard> guard;

  AppHandle handle() { return AppHandle(self.lock()); }

  // `_exit` does not flush stdio buffers, so both streams are flushed by hand or the message and
  // earlier output could be lost.
  [[noreturn]] void abnormal_end(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(101);
  }

  bool for_tests = false;

  // The exit event runs first, while the backend is still usable, then `before_exit`. `prevented`
  // is not read here, so a handler can no longer stop the exit at this point.
  void end_process(int code) {
    RunEvent ev{RunEvent::Kind::exit, code};
    if (run_events) run_events(handle(), ev);
    backend->before_exit(code);
    if (for_tests) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks still running end with the process: nothing waits for them.
    ::_exit(code);
  }

  // The handler gets `ev` by reference and sets `prevented` in it. With no handler registered the
  // exit goes ahead.
  void request_exit(int code) {
    RunEvent ev{RunEvent::Kind::exit_requested, code};
    if (run_events) run_events(handle(), ev);
    if (!ev.prevented) end_process(code);
  }

  // The order matters: windows exist before the set-up hook runs, second starts are heard only
  // after it has succeeded, and the ready event comes last. The first failure ends the process
  // with code 101.
  void ready() {
    for (const auto& w : config.windows) {
      if (auto r = backend->create_window(w); !r) abnormal_end("the app could not start its window: " + r.error());
    }
    if (setup) {
      AppHandle h = handle();
      if (auto r = setup(h); !r) {
        abnormal_end("Failed to setup app: error encountered during setup hook: " + r.error());
      }
    }
    if (guard && single && single->on_second_start) {
      // Weak, because the core owns the guard: a strong pointer kept in the guard's callback would
      // close an ownership cycle.
      std::weak_ptr<AppCore> weak = self;
      guard->listen([weak](std::vector<std::string> a, std::string cwd) {
        auto core = weak.lock();
        if (!core) return;
        // Posting moves the call to the main thread, where handlers must run. The core is locked
        // again there, as it may be gone by the time the closure runs.
        core->backend->post([weak, a = std::move(a), cwd = std::move(cwd)]() mutable {
          if (auto c = weak.lock()) c->single->on_second_start(c->handle(), std::move(a), std::move(cwd));
        });
      });
    }
    RunEvent ev{RunEvent::Kind::ready, 0};
    if (run_events) run_events(handle(), ev);
  }

  void on_invoke(std::string window, std::string command, Json args_json,
                 std::function<void(bool, Json)> resolver) override {
    Invocation inv(handle(), std::move(window), std::move(command), std::move(args_json), std::move(resolver));
    // The prefix decides the route: an unregistered "plugin:x" is rejected below without the
    // invoke handler ever seeing it.
    if (inv.command().starts_with("plugin:")) {
      auto it = plugins.find(inv.command());
      if (it != plugins.end()) {
        // The command now owns the invocation and may answer it later, so `inv` must not be used
        // after this.
        it->second(std::move(inv));
        return;
      }
    } else if (invoke && invoke(inv)) {
      return;
    }
    // Has no effect if a handler answered and still returned false, because the resolver is then
    // already empty.
    inv.reject("Command " + inv.command() + " not found");
  }

  void on_close_requested(const std::string& label) override {
    WindowEvent ev{WindowEvent::Kind::close_requested};
    if (window_events) window_events(Window(self.lock(), label), ev);
    // Without a handler the window closes; a handler keeps it by setting `prevented`.
    if (!ev.prevented) (void)backend->window_op(label, WindowOp::destroy);
  }

  void on_window_destroyed(const std::string& label) override {
    WindowEvent ev{WindowEvent::Kind::destroyed};
    if (window_events) window_events(Window(self.lock(), label), ev);
  }

  void on_exit_requested(int code) override { request_exit(code); }

  // Runs `f` on the main thread and answers its result; from another thread
  // it waits at most `main_thread_wait`.
  template <class R>
  R on_main(std::function<R()> f, R timeout_answer) {
    // Called directly on the main thread: posting and then waiting would block the very loop that
    // has to run the closure.
    if (backend->on_main_thread()) return f();
    // Shared with the closure, which may still set the value after this call has timed out and
    // returned.
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    backend->post([p, f = std::move(f)] { p->set_value(f()); });
    // A timeout does not withdraw the posted closure. It may still run later, so the timeout
    // answer does not prove that nothing happened.
    if (fut.wait_for(main_thread_wait) != std::future_status::ready) return timeout_answer;
    return fut.get();
  }
};

namespace {
Result main_thread_timeout() { return std::unexpected(std::string("the window system did not answer in time")); }
}  // namespace

// Window

Result Window::op(WindowOp o) const {
  // Copies go into the closure rather than `this`, since it can run after a timeout, when this
  // `Window` may be gone.
  auto core = core_;
  std::string label = label_;
  return core->on_main<Result>([core, label, o] { return core->backend->window_op(label, o); },
                               main_thread_timeout());
}
Result Window::show() const { return op(WindowOp::show); }
Result Window::hide() const { return op(WindowOp::hide); }
Result Window::minimize() const { return op(WindowOp::minimize); }
Result Window::unminimize() const { return op(WindowOp::unminimize); }
Result Window::set_focus() const { return op(WindowOp::focus); }
Result Window::destroy() const { return op(WindowOp::destroy); }
std::optional<WindowInfo> Window::info() const {
  auto core = core_;
  std::string label = label_;
  // Nullopt therefore means either that the window is gone or that the main thread did not answer
  // in time.
  return core->on_main<std::optional<WindowInfo>>([core, label] { return core->backend->window_info(label); },
                                                  std::nullopt);
}

AppHandle Window::app() const { return AppHandle(core_); }

// AppHandle

const Config& AppHandle::config() const { return core_->config; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }
const platform::runtime::Handle& AppHandle::runtime() const { return core_->runtime; }

// Answers a shared pointer copied under the lock. The type index used as key is what makes the
// cast back from void in `try_state` valid.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::lock_guard lk(core_->states_m);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// Goes straight to the backend without `on_main`, as `Backend::emit` is thread-safe by contract.
// An unset target means every window.
void AppHandle::emit(std::string_view event, const Json& payload) const {
  core_->backend->emit(std::nullopt, event, payload);
}
void AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  core_->backend->emit(std::string(label), event, payload);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto core = core_;
  std::string l(label);
  // A timeout counts as no window. A true answer is only a snapshot: the window can close before
  // the handle is used.
  bool exists = core->on_main<bool>([core, l] { return core->backend->window_info(l).has_value(); }, false);
  if (!exists) return std::nullopt;
  return Window(core_, std::move(l));
}

std::vector<Window> AppHandle::windows() const {
  auto core = core_;
  // All labels come from one trip to the main thread; on a timeout the list is empty.
  auto labels = core->on_main<std::vector<std::string>>([core] { return core->backend->window_labels(); }, {});
  std::vector<Window> out;
  for (auto& l : labels) out.push_back(Window(core_, std::move(l)));
  return out;
}

Result AppHandle::create_window(const WindowConfig& config) const {
  auto core = core_;
  return core->on_main<Result>([core, config] { return core->backend->create_window(config); },
                               main_thread_timeout());
}

void AppHandle::exit(int code) const {
  // Weak, so a queued exit does not keep the core alive. Posting also means that the caller
  // normally goes on before the exit events run, even on the main thread.
  std::weak_ptr<AppCore> weak = core_;
  core_->backend->post([weak, code] {
    if (auto c = weak.lock()) c->request_exit(code);
  });
}

void AppHandle::run_on_main_thread(std::function<void()> f) const { core_->backend->post(std::move(f)); }

Clipboard& AppHandle::clipboard() const { return core_->backend->clipboard(); }
Opener& AppHandle::opener() const { return core_->backend->opener(); }
Dialogs& AppHandle::dialogs() const { return core_->backend->dialogs(); }
Tray& AppHandle::tray() const { return core_->backend->tray(); }
std::optional<std::filesystem::path> AppHandle::resource_folder() const { return core_->config.resource_folder; }

// Invocation

Invocation::Invocation(AppHandle app, std::string window, std::string command, Json args, Resolver resolver)
    : app_(std::move(app)),
      window_(std::move(window)),
      command_(std::move(command)),
      args_(std::move(args)),
      resolver_(std::move(resolver)) {}

// The source's resolver is emptied explicitly, because a moved-from std::function may still hold
// its target and the source's destructor would then answer the call. `app_` is copied, so the
// source keeps a usable handle.
Invocation::Invocation(Invocation&& o) noexcept
    : app_(o.app_),
      window_(std::move(o.window_)),
      command_(std::move(o.command_)),
      args_(std::move(o.args_)),
      resolver_(std::exchange(o.resolver_, nullptr)) {}

Invocation& Invocation::operator=(Invocation&& o) noexcept {
  if (this != &o) {
    // The call held so far is answered before it is overwritten, or its page would wait for ever.
    if (resolver_) answer(false, Json("the command ended without an answer"));
    app_ = o.app_;
    window_ = std::move(o.window_);
    command_ = std::move(o.command_);
    args_ = std::move(o.args_);
    resolver_ = std::exchange(o.resolver_, nullptr);
  }
  return *this;
}

Invocation::~Invocation() {
  if (resolver_) answer(false, Json("the command ended without an answer"));
}

void Invocation::answer(bool ok, Json value) {
  // The resolver is taken out before it is called, so a second answer, even one made from inside
  // the resolver, finds it empty.
  auto r = std::exchange(resolver_, nullptr);
  if (r) r(ok, std::move(value));
}
void Invocation::resolve(Json value) { answer(true, std::move(value)); }
void Invocation::reject(std::string text) { answer(false, Json(std::move(text))); }

// Nullopt covers three cases: the arguments are not an object, the key is absent, or the backend
// finds no channel in the value.
std::optional<Channel> Invocation::channel(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return std::nullopt;
  auto sink = app_.core_->backend->channel(*it);
  if (!sink) return std::nullopt;
  return Channel(std::move(sink));
}

// Builder

Builder::Builder(Config config, platform::runtime::Handle runtime)
    : core_(std::make_shared<AppCore>(std::move(config), std::move(runtime))) {
  core_->self = core_;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lk(core_->states_m);
  // A second state of the same type replaces the first, and pointers from `try_state` do not keep
  // the old one alive.
  core_->states[type] = std::move(state);
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_events = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  core_->run_events = std::move(handler);
  return *this;
}
Builder& Builder::plugin_command(std::string name, PluginCommand command) {
  // `on_invoke` looks here only for names that begin with "plugin:", so a command stored under
  // another name is never reached. A repeated name replaces the earlier command.
  core_->plugins[std::move(name)] = std::move(command);
  return *this;
}
Builder& Builder::single_instance(SingleInstance guard) {
  core_->single = std::move(guard);
  return *this;
}

void Builder::run(std::unique_ptr<Backend> backend, std::vector<std::string> args) {
  auto core = core_;
  core->args = std::move(args);
  core->backend = std::move(backend);
  // The guard comes before the loop, so a second start ends without making a window or running a
  // handler.
  if (core->single) {
    std::error_code ec;
    // The error code form does not throw when the working folder cannot be read; an empty string
    // is handed over instead.
    auto cwd = std::filesystem::current_path(ec);
    auto got = InstanceGuard::acquire(core->single->folder, core->args, ec ? std::string() : cwd.string());
    if (!got) core->abnormal_end("the single-instance guard could not be set up: " + got.error());
    if (got->first == InstanceGuard::Outcome::handed_over) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    // Held by the core for the whole run; listening starts later, in `ready`.
    core->guard = std::move(got->second);
  }
  core->backend->run(*core, [core] { core->ready(); });
  // The loop only ends through end_process; a backend that returns anyway
  // ends the run as an exit with code 0.
  core->end_process(0);
  ::_exit(0);
}

AppHandle Builder::build_for_tests(std::unique_ptr<Backend> backend, std::vector<std::string> args) {
  auto core = core_;
  core->args = std::move(args);
  core->backend = std::move(backend);
  // Makes `end_process` return after `before_exit`, so the test process survives an exit.
  core->for_tests = true;
  // A window that cannot be made is passed over here, whereas `ready` would end the process.
  for (const auto& w : core->config.windows) (void)core->backend->create_window(w);
  return core->handle();
}

}  // namespace platform::shell

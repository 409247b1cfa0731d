// The desktop shell: windows that show the page, the command bridge from the
// page to the program, events from the program to the page, and the
// program's run as one event loop on the main thread.
//
// The shell knows nothing of what the program does. The program builds it
// with a `Builder` (managed states, handlers, plug-in commands, the
// single-instance guard), hands it a `Backend` (the headless one in
// headless.hpp, or a toolkit's) and calls `Builder::run`, which never
// returns: the process ends from inside the loop.
//
// The contract between the shell's core (this file) and a backend:
//   - The backend owns the event loop and the main thread's toolkit state;
//     `Backend::run` runs the loop on the calling (main) thread until the
//     core ends the process. Closures given to `post` run there in order.
//   - The backend reports what comes from outside through `Host`, always on
//     the main thread: an invocation from a page, a close request of a
//     window, a request to exit from the system.
//   - The core decides: it routes invocations (plug-in commands, then the
//     invoke handler, else the rejection "Command <name> not found"), runs
//     the preventable window and run events, and finally ends the process.
//
// Threading: `AppHandle`, `Window` and `Invocation` may be used from any
// thread. Window operations made off the main thread are posted to it and
// waited for (at most a few seconds). Handlers (set-up, invoke, window
// events, run events, plug-in commands, second start) are called on the main
// thread and must stay short; longer work goes to the runtime.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/path.hpp"
#include "platform/shell/services.hpp"

namespace platform::shell {

using Json = nlohmann::ordered_json;

// A window the shell makes, as the shell's configuration lists it.
struct WindowConfig {
  std::string label;
  // The page's address within the program's assets ("index.html",
  // "index.html#quit").
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool center = true;
  // Kept above the other windows (a confirmation).
  bool always_on_top = false;
  // The label of the window this one belongs to (a dialog), when any.
  std::optional<std::string> parent;
};

// What the shell's configuration gives: the product, its version, the
// windows made before the set-up hook runs.
struct Config {
  std::string product_name;
  // A reverse-domain identifier of the application.
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
  // The folder of files installed with the program; unset: none.
  std::optional<std::filesystem::path> resource_folder;
};

struct WindowInfo {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

enum class WindowOp { show, hide, minimize, unminimize, focus, destroy };

class AppHandle;
class Invocation;
struct AppCore;

// The toolkit side of the shell; see the contract at the top of this file.
class Host {
 public:
  virtual ~Host() = default;
  // The page of window `window` called `command` with `args`; `resolver`
  // takes its one answer (from any thread).
  virtual void on_invoke(std::string window, std::string command, Json args,
                         std::function<void(bool ok, Json value)> resolver) = 0;
  // The user (or the system) asked to close the window `label`.
  virtual void on_close_requested(const std::string& label) = 0;
  // The window `label` is gone.
  virtual void on_window_destroyed(const std::string& label) = 0;
  // The system asked the program to exit.
  virtual void on_exit_requested(int code) = 0;
};

// A progress channel a page passed as a command's argument.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Sends one message to the page; false when the page is gone.
  virtual bool send(const Json& message) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread until the process ends. Calls
  // `ready` once on the loop's thread when the loop runs, before anything
  // that came from outside is reported to `host`.
  virtual void run(Host& host, std::function<void()> ready) = 0;
  // Runs `f` on the main thread, after what was posted before. Thread-safe.
  virtual void post(std::function<void()> f) = 0;
  virtual bool on_main_thread() const = 0;

  // Main thread only.
  virtual Result create_window(const WindowConfig& config) = 0;
  virtual Result window_op(const std::string& label, WindowOp op) = 0;
  virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Sends an event to the page of the window `target`, or of every window
  // when unset. Thread-safe; events before a page is ready may be dropped.
  virtual void emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) = 0;

  // The channel a page passed as `value`, when `value` names one.
  virtual std::shared_ptr<ChannelSink> channel(const Json& value) = 0;

  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Tray& tray() = 0;

  // Called on the main thread just before the process ends with `code`.
  virtual void before_exit(int code) = 0;
};

// One window, by label. A handle: it does not keep the window open.
class Window {
 public:
  const std::string& label() const { return label_; }
  Result show() const;
  Result hide() const;
  Result minimize() const;
  Result unminimize() const;
  Result set_focus() const;
  // Removes the window at once, without a close request.
  Result destroy() const;
  // Nullopt when the window no longer exists.
  std::optional<WindowInfo> info() const;
  // The shell the window belongs to.
  AppHandle app() const;

 private:
  friend class AppHandle;
  friend struct AppCore;
  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  Result op(WindowOp op) const;
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// The shell's event loop events the program sees.
struct RunEvent {
  enum class Kind {
    // The loop runs and the set-up hook has returned.
    ready,
    // Something asked the program to exit with `code`; `prevent_exit`
    // keeps it running.
    exit_requested,
    // The loop's last event: the process ends with `code` once the handler
    // returns.
    exit,
  };
  Kind kind = Kind::ready;
  int code = 0;
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

struct WindowEvent {
  enum class Kind {
    // Preventable: `prevent_close` keeps the window.
    close_requested,
    destroyed,
  };
  Kind kind = Kind::close_requested;
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

// A cheap, copyable reference to the running shell.
class AppHandle {
 public:
  const Config& config() const;
  // The program's command line as `run` got it (first element: its path).
  const std::vector<std::string>& args() const;
  const platform::runtime::Handle& runtime() const;

  // A state the builder was given (`Builder::manage`). Throws
  // std::logic_error when no state of that type is managed.
  template <class T>
  T& state() const {
    T* s = try_state<T>();
    if (s == nullptr) throw std::logic_error(std::string("no managed state of type ") + typeid(T).name());
    return *s;
  }
  template <class T>
  T* try_state() const {
    auto p = find_state(std::type_index(typeid(T)));
    return p ? static_cast<T*>(p.get()) : nullptr;
  }

  // Sends an event with its payload to every window's page / to one window.
  void emit(std::string_view event, const Json& payload = nullptr) const;
  void emit_to(std::string_view label, std::string_view event, const Json& payload = nullptr) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Makes a window; fails when its label is taken or the toolkit refuses.
  Result create_window(const WindowConfig& config) const;

  // Asks the program to exit with `code`: the run event `exit_requested`
  // runs first, and only when it is not prevented does the exit follow.
  void exit(int code) const;

  // Runs `f` on the main thread (later, also when called there).
  void run_on_main_thread(std::function<void()> f) const;

  Clipboard& clipboard() const;
  Opener& opener() const;
  Dialogs& dialogs() const;
  Tray& tray() const;

  // The folder of files installed with the program, when there is one.
  std::optional<std::filesystem::path> resource_folder() const;
  // The program's and the user's folders by name.
  PathResolver path() const { return PathResolver(resource_folder()); }

 private:
  friend class Builder;
  friend struct AppCore;
  friend class Invocation;
  friend class Window;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// A progress channel of one invocation.
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelSink> sink) : sink_(std::move(sink)) {}
  bool send(const Json& message) const { return sink_->send(message); }

 private:
  std::shared_ptr<ChannelSink> sink_;
};

// One call from a page: its command, arguments and the window it came from,
// with the resolver that answers it exactly once. Moved, never copied.
// Dropped without an answer, it answers with the failure "the command ended
// without an answer", so a page's call never stays open for ever.
class Invocation {
 public:
  // An answer: ok with a JSON value, or a failure with its text.
  // Gets ok with the result, or not ok with the failure's text as a JSON
  // string.
  using Resolver = std::function<void(bool ok, Json value)>;

  Invocation(AppHandle app, std::string window, std::string command, Json args, Resolver resolver);
  Invocation(Invocation&& other) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const std::string& window() const { return window_; }
  const AppHandle& app() const { return app_; }

  // Answers success with `value` / failure with `text`. Only the first
  // answer counts; later ones are ignored.
  void resolve(Json value);
  void reject(std::string text);
  bool answered() const { return !resolver_; }

  // The progress channel under the argument `key`, when the page passed one.
  std::optional<Channel> channel(std::string_view key) const;

 private:
  void answer(bool ok, Json value);
  AppHandle app_;
  std::string window_;
  std::string command_;
  Json args_;
  Resolver resolver_;
};

// The single-instance guard: one running program per guard folder. A second
// start with the same folder hands its arguments and working folder to the
// first (whose callback runs on its main thread) and ends with code 0.
struct SingleInstance {
  std::filesystem::path folder;
  std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_start;
};

class Builder {
 public:
  using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
  // Answers true when it took the invocation (it then answers it, now or
  // later), false when it does not know the command.
  using InvokeHandler = std::function<bool(Invocation&)>;
  using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
  using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
  using PluginCommand = std::function<void(Invocation)>;

  Builder(Config config, platform::runtime::Handle runtime);

  // Keeps `state` for the program's life; one state per type.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    add_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  // A command a plug-in answers; its name begins with "plugin:". Only
  // registered plug-in commands pass the bridge.
  Builder& plugin_command(std::string name, PluginCommand command);
  Builder& single_instance(SingleInstance guard);

  // Runs the shell on the calling (main) thread with `backend`; never
  // returns. A second start of a single-instance program ends here with code
  // 0. A failing set-up hook ends the process with code 101 and the line
  // "Failed to setup app: error encountered during setup hook: <error>".
  [[noreturn]] void run(std::unique_ptr<Backend> backend, std::vector<std::string> args);

  // For tests of code that takes an `AppHandle`: makes the configured
  // windows with `backend` and answers the handle, without a single-instance
  // guard, a set-up hook or a loop. Posted closures run wherever the backend
  // runs them; `AppHandle::exit` runs the run events and then calls the
  // backend's `before_exit` instead of ending the process.
  AppHandle build_for_tests(std::unique_ptr<Backend> backend, std::vector<std::string> args = {"lumbrel"});

 private:
  void add_state(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
};

}  // namespace platform::shell

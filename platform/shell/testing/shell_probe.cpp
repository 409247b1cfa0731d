// A small program on the headless shell, for the shell's own tests: a few
// commands of each kind, the preventable events, the single-instance guard.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/ending.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/shell.hpp"

using namespace platform::shell;

namespace {

// Shared state handed to the builder and fetched again by type with state<Counter>(). It is atomic
// so that it can be read and raised without a lock.
struct Counter {
  std::atomic<int> calls{0};
};

// Starts false, and the run-event handler prevents every exit until `allow_exit` sets it.
std::atomic<bool> exit_allowed{false};

// Takes the invocation by value, so the coroutine owns it for as long as it runs, after the
// handler that spawned it has returned.
asio::awaitable<void> echo_task(Invocation inv) {
  auto text = required_arg<std::string>(inv, "text", decode_string);
  if (!text) {
    inv.reject(text.error());
    co_return;
  }
  // Progress is optional: without an `onProgress` channel in the call, only the answer is sent.
  // The step goes out before the answer.
  if (auto ch = inv.channel("onProgress")) ch->send(Json{{"step", 1}});
  inv.resolve(Json{{"text", *text}, {"window", inv.window()}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  platform::runtime::RuntimeOptions options;
  options.worker_threads = 2;
  platform::runtime::Runtime rt(options);
  WindowConfig main_window;
  main_window.label = "main";
  main_window.visible = false;
  Config config;
  config.product_name = "Probe";
  config.identifier = "org.example.probe";
  config.version = "1.2.3";
  config.windows.push_back(main_window);
  Builder b(config, rt.handle());
  b.manage(std::make_shared<Counter>());
  // The guard is installed only when the variable is set, so without it several probes can run
  // side by side.
  if (const char* dir = std::getenv("PROBE_GUARD_DIR")) {
    b.single_instance(SingleInstance{dir, [](const AppHandle& app, std::vector<std::string> a, std::string) {
                                       app.emit("second-start", Json(a));
                                     }});
  }
  b.setup([](AppHandle& app) -> std::expected<void, std::string> {
    for (std::size_t i = 1; i < app.args().size(); ++i) {
      if (app.args()[i] == "--fail-setup") return std::unexpected(std::string("the probe was told to fail"));
    }
    // The program would stop in order here; the probe only tells.
    platform::shell::watch_program_end("Probe", "org.lumbrel.Probe", [app] { app.emit("ending"); });
    if (auto w = app.get_window("main")) return w->show();
    return {};
  });
  b.invoke_handler([](Invocation& inv) {
    // Raised before the name is looked at, so `count` includes its own call: as the very first
    // command it answers 1.
    inv.app().state<Counter>().calls++;
    const auto& name = inv.command();
    if (name == "echo") {
      // The move hands `inv` to the task, and `name` refers to what `inv` returned, so neither may
      // be used after this line.
      inv.app().runtime().spawn(echo_task(std::move(inv))).detach();
      return true;
    }
    if (name == "count") {
      inv.resolve(inv.app().state<Counter>().calls.load());
      return true;
    }
    if (name == "fail") {
      inv.reject("it failed");
      return true;
    }
    if (name == "drop") return true;  // dropped unanswered by the shell's caller
    if (name == "allow_exit") {
      // Must be set before exit(3) is called, or the run-event handler would prevent that exit
      // too.
      exit_allowed = true;
      inv.resolve(nullptr);
      inv.app().exit(3);
      return true;
    }
    if (name == "read_clipboard") {
      auto t = inv.app().clipboard().read_text();
      if (!t) {
        inv.reject(t.error());
      } else {
        // Two layers: a failed read was rejected above, and a clipboard without text answers null.
        inv.resolve(*t ? Json(**t) : Json(nullptr));
      }
      return true;
    }
    return false;
  });
  b.plugin_command("plugin:probe|ping", [](Invocation inv) { inv.resolve("pong"); });
  b.on_window_event([](const Window& w, WindowEvent& ev) {
    if (ev.kind == WindowEvent::Kind::close_requested && w.label() == "main") {
      // Closing the main window only minimizes it; other windows are left to close.
      ev.prevent_close();
      (void)w.minimize();
    }
  });
  b.on_run_event([](const AppHandle& app, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::exit_requested && !exit_allowed) {
      ev.prevent_exit();
      app.emit("exit-prevented");
    }
  });
  b.run(make_headless_backend(), args);
}

// The page in its real window over fixed answers: the main window with empty
// lists, the about window and the clipboard's two commands, the folder picker, and
// commands that push an event and progress messages into the page. Used by tests/page_window.py through
// WebKitWebDriver, and by bench/page.sh. Options: --automation.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_context.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using platform::shell::Json;

Json answer_for(std::string_view command) {
  if (command == "app_state") return Json{{"platform", "linux"}, {"explain_local_network", false}, {"move_keys", nullptr}};
  if (command == "coffers" || command == "received") return Json::array();
  if (command == "start_at_login") return Json{{"on", false}, {"told", true}};
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (const auto& a : args) automation = automation || a == "--automation";
  platform::runtime::Runtime runtime;
  auto context = lumbrel_app::build_shell_context();
  platform::shell::Builder builder(context.config, runtime.handle());
  std::optional<platform::shell::AppHandle> running;
  builder.setup([&running](platform::shell::AppHandle& app) -> std::expected<void, std::string> {
    running = app;
    if (auto main = app.get_window("main")) return main->show();
    return std::unexpected(std::string("no main window"));
  });
  builder.invoke_handler([](platform::shell::Invocation& call) {
    // The clipboard as the program's commands use it: from the pool for blocking work.
    // What the shell pushes into pages: an event to every window, and two
    // progress messages on the channel the call passed before its answer.
    if (call.command() == "emit") {
      call.app().emit(call.args().value("event", std::string()), call.args().value("payload", Json(nullptr)));
      call.resolve(nullptr);
      return true;
    }
    if (call.command() == "measure") {
      auto channel = call.channel("soFar");
      if (!channel) return call.reject("no channel"), true;
      auto pool = call.app().runtime();
      pool.spawn_blocking([call = std::move(call), channel = *channel]() mutable {
        channel.send(Json{{"files", 500}, {"bytes", 1}});
        channel.send(Json{{"files", 1000}, {"bytes", 2}});
        call.resolve(Json{{"files", 1234}, {"bytes", 3}});
      });
      return true;
    }
    if (call.command() == "choose_folder") {
      auto pool = call.app().runtime();
      pool.spawn_blocking([call = std::move(call)]() mutable {
        std::optional<std::filesystem::path> start;
        if (call.args().contains("start")) start = call.args()["start"].get<std::string>();
        auto chosen = platform::shell::pick_blocking(
            call.app().dialogs(), {platform::shell::PickKind::folder, "Choose a folder", start, "main"});
        call.resolve(chosen && !chosen->empty() ? Json(chosen->front().string()) : Json(nullptr));
      });
      return true;
    }
    if (call.command() == "clipboard_text" || call.command() == "set_clipboard_text") {
      auto pool = call.app().runtime();
      pool.spawn_blocking([call = std::move(call)]() mutable {
        auto& clipboard = call.app().clipboard();
        if (call.command() == "set_clipboard_text") {
          auto written = clipboard.write_text(call.args().value("text", std::string()));
          return written ? call.resolve(nullptr) : call.reject(written.error());
        }
        auto text = clipboard.read_text();
        if (!text) return call.reject(text.error());
        call.resolve(*text ? Json(**text) : Json(nullptr));
      });
      return true;
    }
    if (call.command() == "open_about") {
      const auto& app = call.app();
      if (auto about = app.get_window("about")) {
        (void)about->show();
        (void)about->set_focus();
      } else {
        platform::shell::WindowConfig window;
        window.label = "about";
        window.url = "index.html#about";
        window.title = "About Lumbrel";
        window.width = 500;
        window.height = 720;
        window.resizable = false;
        window.center = false;
        if (auto made = app.create_window(window); !made) return call.reject(made.error()), true;
      }
    }
    call.resolve(answer_for(call.command()));
    return true;
  });
  builder.on_window_event([&running](const platform::shell::Window& window, platform::shell::WindowEvent& event) {
    if (event.kind == platform::shell::WindowEvent::Kind::destroyed && window.label() == "main" && running) {
      running->exit(0);
    }
  });
  builder.run(lumbrel_app::make_window_backend(context, automation), args);
}

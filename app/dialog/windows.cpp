#include "app/dialog/windows.hpp"

#include <atomic>

#include "app/state/app_state.hpp"

namespace lumbrel_app::dialog {

namespace {

void bring_forward(const platform::shell::Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.set_focus();
}

std::atomic<unsigned> next_dialog{1};

}  // namespace

void show_main_window(const AppHandle& app) {
  if (state::quitting.load()) {
    for (const auto& w : app.windows()) {
      if (w.label().starts_with("confirm")) bring_forward(w);
    }
    return;
  }
  if (auto w = app.get_window("main")) bring_forward(*w);
}

void minimize_main_window(const AppHandle& app) {
  if (auto w = app.get_window("main")) (void)w->minimize();
}

std::expected<void, std::string> open_dialog_window(const AppHandle& app, const DialogKind& kind) {
  platform::shell::WindowConfig config;
  config.label = "confirm-" + std::to_string(next_dialog.fetch_add(1));
  config.width = 420;
  config.height = 220;
  config.resizable = false;
  config.parent = "main";
  config.title = "Lumbrel";
  if (const auto* stop = std::get_if<StopDialog>(&kind)) {
    config.url = "index.html#stop/" + stop->coffer_id.to_hex();
  } else if (std::holds_alternative<QuitDialog>(kind)) {
    config.url = "index.html#quit";
  } else {
    config.url = "index.html#still-open";
  }
  return app.create_window(config);
}

}  // namespace lumbrel_app::dialog

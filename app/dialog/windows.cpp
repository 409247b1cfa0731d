/*
 * Finds windows by their label, creates those that are missing and raises them. Opening the about
 * window reuses one that exists, while opening a confirmation first destroys those already open
 * and then builds a new one under a fresh label. The label prefix "confirm" ties this together: it
 * marks what gets replaced and what is raised while the program quits.
 */
#include "app/dialog/windows.hpp"

#include "app/state/app_state.hpp"
#include "app/state/seams.hpp"

namespace lumbrel_app::dialog {

namespace {

// Atomic because calls may come from several threads: each takes its own number, so no two labels
// collide.
std::atomic<std::uint64_t> next_dialog{0};

// With no receivers registered the answer is no, and the quit dialog takes its smaller height.
bool receiving_now(const AppHandle& app) {
  auto* receivers = app.try_state<state::Receivers>();
  return receivers && !receivers->coffers_receiving_now().empty();
}

}  // namespace

bool is_confirmation(std::string_view label) { return label.size() >= 7 && label.starts_with("confirm"); }

void bring_forward(const platform::shell::Window& w) {
  auto info = w.info();
  // When the window's state cannot be read it is shown and focused all the same; only the
  // unminimize is left out.
  if (!info || !info->visible) (void)w.show();
  if (info && info->minimized) (void)w.unminimize();
  (void)w.set_focus();
}

void show_main_window(const AppHandle& app) {
  if (state::quitting.load()) {
    for (const auto& w : app.windows()) {
      if (is_confirmation(w.label())) bring_forward(w);
    }
    return;
  }
  if (auto w = app.get_window("main")) bring_forward(*w);
}

void minimize_main_window(const AppHandle& app) {
  if (auto w = app.get_window("main")) (void)w->minimize();
}

std::expected<void, std::string> open_about_window(const AppHandle& app) {
  if (auto w = app.get_window("about")) {
    bring_forward(*w);
    return {};
  }
  platform::shell::WindowConfig config;
  config.label = "about";
  config.url = "index.html#about";
  config.title = "About Lumbrel";
  config.width = 500;
  config.height = 720;
  config.resizable = false;
  config.center = false;
  if (auto r = app.create_window(config); !r) return r;
  if (auto w = app.get_window("about")) bring_forward(*w);
  return {};
}

std::expected<void, std::string> open_dialog_window(const AppHandle& app, const DialogKind& kind) {
  // A new confirmation replaces any that is open, whatever its kind. A
  // confirmation keeps nothing of its own, so it is taken away at once.
  for (const auto& w : app.windows()) {
    if (is_confirmation(w.label())) (void)w.destroy();
  }
  platform::shell::WindowConfig config;
  config.label = "confirm-" + std::to_string(next_dialog.fetch_add(1));
  config.title = "Lumbrel";
  config.resizable = false;
  config.always_on_top = true;
  config.center = true;
  config.width = 420;
  if (const auto* stop = std::get_if<StopDialog>(&kind)) {
    // The page learns which coffer is meant from the address: the id in hex follows "stop/".
    config.url = "index.html#stop/" + stop->coffer_id.to_hex();
    config.height = 230;
  } else if (std::holds_alternative<QuitDialog>(kind)) {
    config.url = "index.html#quit";
    config.height = receiving_now(app) ? 370 : 300;
  } else {
    config.url = "index.html#still-open";
    config.width = 520;
    config.height = 600;
  }
  if (auto r = app.create_window(config); !r) return r;
  if (auto w = app.get_window(config.label)) bring_forward(*w);
  return {};
}

}  // namespace lumbrel_app::dialog

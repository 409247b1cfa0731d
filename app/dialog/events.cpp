/*
 * Keeps the program running when the main window is closed, and opens the dialogs for closing and
 * quitting. The handler refuses the close, minimizes the window and spawns a coroutine, which
 * reads the stored settings before it decides whether to open the notice. A failed settings read
 * or a dialog that cannot open is logged, not returned to the caller.
 */
#include "app/dialog/events.hpp"

#include "app/state/app_state.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::dialog {

namespace {
constexpr std::string_view log_target = "lumbrel_app::dialog";
}

asio::awaitable<void> show_still_open(AppHandle app) {
  auto work = [store = app.state<state::AppState>().store] { return store->get_settings(); };
  auto settings = co_await state::blocking(std::move(work));
  // A failed read shows nothing, as before, but says why: otherwise a closed window leaves no trace.
  if (!settings || !*settings) {
    // Two layers can fail: the outer result is the blocking call's, the inner one the store's. The
    // inner exists only when the outer succeeded, so the outer is tested first.
    const std::string error = !settings ? settings.error().full_text() : settings->error().message();
    LOG_WARN(log_target, "cannot read whether the still-open notice was shown before", {{"error", error}});
    co_return;
  }
  if ((*settings)->still_open_told) {
    LOG_DEBUG(log_target, "the still-open notice was shown before", {});
    co_return;
  }
  if (auto r = open_dialog_window(app, StillOpenDialog{}); !r) {
    LOG_WARN(log_target, "cannot show the dialog", {{"error", r.error()}});
  }
}

asio::awaitable<void> show_quit_dialog(AppHandle app, DialogKind kind) {
  if (auto r = open_dialog_window(app, kind); !r) {
    LOG_WARN(log_target, "cannot show the dialog", {{"error", r.error()}});
  }
  co_return;
}

void on_main_window_event(const platform::shell::Window& window, platform::shell::WindowEvent& event) {
  if (event.kind != platform::shell::WindowEvent::Kind::close_requested || window.label() != "main") return;
  event.prevent_close();
  LOG_DEBUG(log_target, "the main window was closed: it is minimized and the program goes on", {});
  (void)window.minimize();
  auto app = window.app();
  // Detached, so nothing waits for it; the coroutine holds its own copy of the handle.
  app.runtime().spawn(show_still_open(app)).detach();
}

}  // namespace lumbrel_app::dialog

/*
 * Answers the page's requests to open a stop or quit confirmation, to quit, and to show or dismiss
 * the still-open notice. Work that may block is handed off and awaited, and a failure rejects the
 * call with its words. quit() can also be awaited directly; it raises one process-wide flag before
 * it hides a window and a second once both stops have returned.
 */
#include "app/desktop/dialog_commands.hpp"

#include "app/commands/coffer_arg.hpp"
#include "app/desktop/blocking_answer.hpp"
#include "app/desktop/desktop_commands.hpp"
#include "app/dialog/windows.hpp"
#include "app/sharing/sharing.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "platform/desktop/status_notifier.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::desktop {

namespace {

using commands::Invocation;
using platform::shell::Json;

void open_dialog(Invocation& inv) {
  auto quit_wanted = platform::shell::required_arg<bool>(inv, "quit", platform::shell::decode_bool);
  if (!quit_wanted) {
    inv.reject(quit_wanted.error());
    return;
  }
  dialog::DialogKind kind = dialog::QuitDialog{};
  // The coffer id is read for a stop alone, so a quit request opens its window even with a
  // malformed cofferId beside it.
  if (!*quit_wanted) {
    auto coffer_id = commands::optional_coffer_id(inv);
    if (!coffer_id) {
      inv.reject(coffer_id.error());
      return;
    }
    // The outer result fails when the id cannot be decoded; the inner optional is empty when it is
    // absent or null. Both are refused here, before a window is opened.
    if (!*coffer_id) {
      inv.reject("which coffer?");
      return;
    }
    kind = dialog::StopDialog{**coffer_id};
  }
  if (auto r = dialog::open_dialog_window(inv.app(), kind); !r) {
    inv.reject(words::map_err_to_words(error::AppError::msg(r.error())));
    return;
  }
  inv.resolve(nullptr);
}

asio::awaitable<void> still_open_view(Invocation inv) {
  auto tray = co_await state::blocking([] { return platform::desktop::status_notifier_host_present(); });
  if (!tray) {
    inv.reject(tray.error().full_text());
    co_return;
  }
  Json view = Json::object();
  view["platform"] = platform_word;
  view["tray"] = *tray;
  inv.resolve(std::move(view));
}

asio::awaitable<void> still_open_ok(Invocation inv) {
  // The work holds its own store handle, so it does not reach back into the invocation while it
  // runs.
  auto work = [store = inv.app().state<state::AppState>().store] {
    return state::change_settings(*store, [](auto& settings) { settings.still_open_told = true; });
  };
  auto done = co_await blocking_or_reject(inv, std::move(work));
  if (done) inv.resolve(nullptr);
}

}  // namespace

asio::awaitable<void> quit(platform::shell::AppHandle app, std::chrono::milliseconds limit) {
  state::quitting.store(true);
  for (const auto& w : app.windows()) {
    // A window that cannot be hidden is passed over, since quitting must go on regardless.
    if (!dialog::is_confirmation(w.label())) (void)w.hide();
  }
  auto& st = app.state<state::AppState>();
  // Both stops are bounded, so a serving or receiving task that never ends
  // cannot keep the program from quitting.
  co_await sharing::stop_all_sharing(st, limit);
  co_await app.state<state::Receivers>().stop_all(limit);
  state::exit_allowed.store(true);
  app.exit(0);
}

void add_dialog_commands(commands::CommandTable& table) {
  table.add(commands::sync_command("open_dialog", open_dialog));
  table.add(commands::task_command("quit", [](Invocation inv) -> asio::awaitable<void> {
    auto app = inv.app();
    co_await quit(app, sharing::stop_limit);
    inv.resolve(nullptr);
  }));
  add_confirm_commands(table);
  table.add(commands::task_command("still_open_view", still_open_view));
  table.add(commands::task_command("still_open_ok", still_open_ok));
}

}  // namespace lumbrel_app::desktop

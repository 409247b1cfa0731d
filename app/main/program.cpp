#include "app/main/program.hpp"

#include "app/coffer_commands/coffer_commands.hpp"
#include "app/coffer_life_commands/coffer_life_commands.hpp"
#include "app/commands/app_commands.hpp"
#include "app/desktop/desktop_commands.hpp"
#include "app/desktop/dialog_commands.hpp"
#include "app/dialog/events.hpp"
#include "app/dialog/windows.hpp"
#include "app/login/login.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/receiving/preview/choices.hpp"
#include "app/relays/relays_commands.hpp"
#include "app/send/send_commands.hpp"
#include "app/serving/readers/readers.hpp"
#include "app/share/share.hpp"
#include "app/sharing/sharing.hpp"
#include "app/startup/startup.hpp"
#include "platform/shell/ending.hpp"

namespace lumbrel_app::program {

using state::AppState;

bool started_at_login(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--autostarted") return true;
  }
  return false;
}

namespace {

// Whether any list holds something to start; a failed read counts as empty.
bool anything_to_start(lumbrel_core::store::StateStore& store) {
  using lumbrel_core::store::CofferKind;
  if (auto owned = state::filter_owned_coffers(store); owned && !owned->empty()) return true;
  if (auto r = store.list_removing_owned_coffers(); r && !r->empty()) return true;
  if (auto r = store.list_retired_coffers(); r && !r->empty()) return true;
  if (auto r = store.list_joined_coffers(); r) {
    for (const auto& c : *r) {
      if (c.kind == CofferKind::App) return true;
    }
  }
  if (auto r = store.list_forgetting_joined_coffers(); r && !r->empty()) return true;
  // Waiting links count too: a run that ended with only waiting links must
  // wait for them again after a restart.
  if (auto r = store.list_waiting_links(); r && !r->empty()) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> setup_app(AppHandle& app) {
  AppState& st = app.state<AppState>();
  if (auto tray = st.seams.desktop->put_up_tray(app); !tray) return std::unexpected(tray.error());

  const bool to_start = anything_to_start(*st.store);

  bool notice_pending = false;
  if (auto settings = st.store->get_settings(); settings) {
    notice_pending = settings->start_at_login && !settings->start_at_login_told;
  }
  if (!*st.local_network.borrow()) notice_pending = true;

  if (!started_at_login(app.args()) || notice_pending) {
    if (auto main = app.get_window("main")) {
      if (auto shown = main->show(); !shown) return std::unexpected(shown.error());
    }
  }

  auto login = [store = st.store, desktop = st.seams.desktop] { login::make_login_entry_match(*store, *desktop); };
  app.runtime().spawn_blocking(std::move(login)).detach();
  if (to_start) startup::spawn_start_sharing_and_receiving(app);
  app.runtime().spawn(st.seams.desktop->refresh_loop(app)).detach();
  // A signal or the end of the session ends the program as a confirmed quit
  // does, within the same bounds; a quit under way goes on.
  platform::shell::watch_program_end(app.config().product_name, app.config().identifier, [app] {
    if (!state::quitting.load()) app.runtime().spawn(desktop::quit(app, sharing::stop_limit)).detach();
  });
  return {};
}

void stop_everything(const AppHandle& app, std::chrono::milliseconds limit) {
  auto& st = app.state<AppState>();
  app.runtime().block_on(sharing::stop_all_sharing(st, limit));
  app.runtime().block_on(app.state<state::Receivers>().stop_all(limit));
}

void on_run_event(const AppHandle& app, platform::shell::RunEvent& event) {
  using Kind = platform::shell::RunEvent::Kind;
  if (event.kind == Kind::exit_requested) {
    if (state::exit_allowed.load()) return;
    event.prevent_exit();
    if (!state::quitting.load()) {
      app.runtime().spawn(dialog::show_quit_dialog(app, dialog::QuitDialog{})).detach();
    }
  } else if (event.kind == Kind::exit) {
    stop_everything(app, sharing::stop_limit);
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args) {
  // A start at login while the program runs leaves its window as it was.
  if (started_at_login(args)) return;
  dialog::show_main_window(app);
}

std::shared_ptr<commands::CommandTable> make_command_table() {
  auto table = std::make_shared<commands::CommandTable>();
  // Each subsystem adds its own rows here, from its own folder.
  commands::add_app_commands(*table);
  desktop::add_desktop_commands(*table);
  serving::add_readers_commands(*table);
  share::add_share_commands(*table);
  send::add_send_commands(*table);
  coffer_commands::add_coffer_commands(*table);
  coffer_life_commands::add_coffer_life_commands(*table);
  receiving::commands::add_receiving_commands(*table);
  receiving::preview::add_preview_choice_commands(*table);
  relays::add_relay_commands(*table);
  return table;
}

}  // namespace lumbrel_app::program

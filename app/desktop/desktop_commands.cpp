#include "app/desktop/desktop_commands.hpp"

#include "app/desktop/dialog_commands.hpp"
#include "app/desktop/login_entry.hpp"
#include "app/dialog/windows.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::desktop {

namespace {

using commands::Invocation;
using platform::shell::Json;

constexpr std::string_view local_network_target = "lumbrel_app::local_network";

void app_state(Invocation& inv) {
  const auto& st = inv.app().state<state::AppState>();
  // No key ever waits to be moved into another store on this system, so
  // "move_keys" is never asked for.
  Json view = Json::object();
  view["platform"] = platform_word;
  view["explain_local_network"] = !*st.local_network.borrow();
  view["move_keys"] = nullptr;
  inv.resolve(std::move(view));
}

void open_about(Invocation& inv) {
  if (auto r = dialog::open_about_window(inv.app()); !r) {
    inv.reject(words::map_err_to_words(error::AppError::msg(r.error())));
    return;
  }
  inv.resolve(nullptr);
}

asio::awaitable<void> local_network_explained(Invocation inv) {
  auto& st = inv.app().state<state::AppState>();
  st.network_step_seen.store(true);
  st.local_network.send_replace(true);
  auto work = [store = st.store] { return store->set_local_network_explained(); };
  auto r = co_await state::blocking(std::move(work));
  std::optional<std::string> failure;
  if (!r) {
    failure = r.error().full_text();
  } else if (!*r) {
    failure = r->error().message();
  }
  if (failure) {
    LOG_WARN(local_network_target, "the Local Network step could not be remembered", {{"error", *failure}});
  }
  inv.resolve(nullptr);
}

}  // namespace

void add_desktop_commands(commands::CommandTable& table) {
  table.add(commands::sync_command("app_state", app_state));
  table.add(commands::sync_command("open_about", open_about));
  table.add(commands::task_command("local_network_explained", local_network_explained));
  add_dialog_commands(table);
  add_login_commands(table);
}

}  // namespace lumbrel_app::desktop

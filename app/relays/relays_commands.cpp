/*
 * Answers the page's two relay commands with the same view of the choice. Both do their database
 * work on the pool and reject with words when a step fails; setting first decodes both arguments
 * and checks the URLs, and writes after that. Each path ends in one resolve or reject.
 */
#include "app/relays/relays_commands.hpp"

#include "app/relays/relays.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/download/endpoint_settings.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::relays {

namespace {

using commands::Invocation;
using platform::shell::Json;

Json relay_view(const RelayChoice& choice) {
  Json view = Json::object();
  view["urls"] = choice.urls;
  view["off"] = choice.off;
  // The label is taken from real fetcher settings, so it tells what a fetcher would use; the
  // random key made along the way is dropped.
  view["label"] = lumbrel_core::download::relay_mode_label(receiving_settings(choice));
  return view;
}

asio::awaitable<void> relays_command(Invocation inv) {
  auto read = [store = inv.app().state<state::AppState>().store] { return read_relay_choice(*store); };
  auto choice = words::step_words(co_await state::blocking(std::move(read)));
  if (!choice) {
    inv.reject(std::move(choice.error()));
    co_return;
  }
  inv.resolve(relay_view(*choice));
}

asio::awaitable<void> set_relays_command(Invocation inv) {
  auto urls = platform::shell::required_arg<std::vector<std::string>>(inv, "urls", platform::shell::decode_strings);
  if (!urls) {
    inv.reject(std::move(urls.error()));
    co_return;
  }
  auto off = platform::shell::required_arg<bool>(inv, "off", platform::shell::decode_bool);
  if (!off) {
    inv.reject(std::move(off.error()));
    co_return;
  }
  // Checked before the write so that the reply can show the cleaned list. write_relay_choice
  // checks it again, which leaves a trimmed list without repeats unchanged.
  auto checked = checked_relay_urls(*urls);
  if (!checked) {
    inv.reject(std::move(checked.error()));
    co_return;
  }
  RelayChoice choice{std::move(*checked), *off};
  // Copies choice instead of moving it, because the reply below still needs it.
  auto write = [store = inv.app().state<state::AppState>().store, choice] { return write_relay_choice(*store, choice); };
  auto written = words::step_words(co_await state::blocking(std::move(write)));
  if (!written) {
    inv.reject(std::move(written.error()));
    co_return;
  }
  inv.resolve(relay_view(choice));
}

}  // namespace

void add_relay_commands(commands::CommandTable& table) {
  table.add(commands::task_command("relays", relays_command));
  table.add(commands::task_command("set_relays", set_relays_command));
}

}  // namespace lumbrel_app::relays

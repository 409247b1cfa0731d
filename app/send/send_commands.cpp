/*
 * Answers the page's requests to choose, check, measure, make and extend what is sent. Each
 * handler is a coroutine that stops at the first bad argument, moves its slow work into a step,
 * and awaits that step before it resolves or rejects. The steps carry their own copies of the
 * paths and handles they need, since they run while the coroutine is suspended. The two commands
 * that change the store emit their events after the step has succeeded, so a refusal announces
 * nothing.
 */
#include "app/send/send_commands.hpp"

#include <array>

#include "app/busy/busy.hpp"
#include "app/commands/coffer_arg.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/send/judge.hpp"
#include "app/send/make.hpp"
#include "app/send/pick.hpp"
#include "app/sharing/sharing.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::send {

using platform::shell::Invocation;
using platform::shell::Json;
using state::AppState;
namespace shell = platform::shell;
namespace send_checks = lumbrel_core::share::send_checks;

namespace {

// One shape for both the progress messages and the final answer of measure.
Json measure_json(const send_checks::Totals& t) {
  Json j = Json::object();
  j["files"] = t.files;
  j["bytes"] = t.bytes;
  return j;
}

asio::awaitable<void> choose_paths(Invocation inv) {
  // The decoded value is the index in this array, so the order counts: "files" is 0 and "folders"
  // is 1, which the step below tests for.
  static constexpr std::array<std::string_view, 2> picks = {"files", "folders"};
  auto pick = shell::required_arg<std::size_t>(
      inv, "pick", [](const Json& v) { return shell::decode_name(v, picks); });
  if (!pick) co_return inv.reject(pick.error());
  auto step = [app = inv.app(), folders = *pick == 1] { return pick_paths_step(app, folders); };
  auto picked = co_await state::blocking(std::move(step));
  if (!picked) co_return inv.reject(picked.error().full_text());
  Json out = Json::array();
  // A picker closed without a choice gives no list; that is answered as an empty array, not as an
  // error.
  for (const auto& item : picked->value_or(std::vector<std::filesystem::path>{})) {
    auto path = path_from_picked(item.native());
    if (!path) continue;
    // A name that is not UTF-8 would come back changed and name nothing.
    if (!is_usable_picked_path(*path)) co_return inv.reject(std::string(picked_name_unusable));
    out.push_back(path->string());
  }
  inv.resolve(std::move(out));
}

asio::awaitable<void> check_send(Invocation inv) {
  auto paths = shell::required_arg<std::vector<std::string>>(inv, "paths", shell::decode_strings);
  auto chosen = shell::required_arg<std::vector<std::string>>(inv, "chosen", shell::decode_strings);
  auto coffer = commands::optional_coffer_id(inv);
  if (!paths) co_return inv.reject(paths.error());
  if (!chosen) co_return inv.reject(chosen.error());
  if (!coffer) co_return inv.reject(coffer.error());
  AppState& st = inv.app().state<AppState>();
  auto step = [app = inv.app(), paths = std::move(*paths), chosen = std::move(*chosen), coffer = *coffer,
               data = st.data_dir, store = st.store] {
    return judge_paths_step(app, paths, chosen, coffer, data, *store);
  };
  // A refused path is not an error here: it comes back as a verdict in the array. A rejection
  // means that the step as a whole failed.
  auto verdicts = words::step_words(co_await state::blocking(std::move(step)));
  if (!verdicts) co_return inv.reject(verdicts.error());
  Json out = Json::array();
  for (const SendVerdict& v : *verdicts) out.push_back(verdict_json(v));
  inv.resolve(std::move(out));
}

asio::awaitable<void> measure(Invocation inv) {
  auto path = shell::required_arg<std::string>(inv, "path", shell::decode_string);
  if (!path) co_return inv.reject(path.error());
  // Every system call would count a shorter path than the page sent.
  if (path->find('\0') != std::string::npos) co_return inv.reject(std::string(send_checks::nul_in_path_sentence));
  auto so_far = inv.channel("soFar");
  if (!so_far) {
    const Json& args = inv.args();
    // No channel comes back both for a missing key and for a value of the wrong type, so the
    // arguments are looked at again to pick the right message.
    const bool present = args.is_object() && args.contains("soFar");
    co_return inv.reject(shell::arg_error(
        inv.command(), "soFar",
        present ? shell::invalid_type(args["soFar"], "a channel")
                : "command " + inv.command() + " missing required key soFar"));
  }
  auto step = [path = std::filesystem::path(*path), channel = std::move(*so_far)] {
    // A message the page can no longer take is dropped; the walk goes on.
    return send_checks::walk_folder_totals(path, measure_step_files,
                                           [&](const send_checks::Totals& t) { channel.send(measure_json(t)); });
  };
  auto totals = co_await state::blocking(std::move(step));
  if (!totals) co_return inv.reject(totals.error().full_text());
  inv.resolve(measure_json(*totals));
}

asio::awaitable<void> send_command(Invocation inv) {
  auto name = shell::required_arg<std::string>(inv, "name", shell::decode_string);
  auto paths = shell::required_arg<std::vector<std::string>>(inv, "paths", shell::decode_strings);
  if (!name) co_return inv.reject(name.error());
  if (!paths) co_return inv.reject(paths.error());
  // Comes before the step that judges the name, so an empty name with no paths gets this answer.
  if (paths->empty()) co_return inv.reject(std::string(kChooseFirst));
  const shell::AppHandle app = inv.app();
  AppState& st = app.state<AppState>();
  auto step = [app, paths = std::move(*paths), data = st.data_dir, name = std::move(*name), store = st.store,
               desktop = st.seams.desktop] { return make_coffer(app, paths, data, name, *store, *desktop); };
  auto made = words::step_words(co_await state::blocking(std::move(step)));
  if (!made) co_return inv.reject(made.error());
  // From here on the coffer exists, and the rest makes it known. Sharing is spawned and not
  // awaited, so the page gets the id while sharing may still be starting.
  app.emit("coffers-changed", nullptr);
  co_await st.seams.desktop->refresh_tray(app);
  co_await local_network::remember_local_network_step(st);
  sharing::spawn_start_sharing_coffer(app, made->coffer_id);
  inv.resolve(receiving::coffer_id_to_hex(made->coffer_id));
}

asio::awaitable<void> link_paths(Invocation inv) {
  auto coffer_text = shell::required_arg<std::string>(inv, "cofferId", shell::decode_string);
  auto paths = shell::required_arg<std::vector<std::string>>(inv, "paths", shell::decode_strings);
  if (!coffer_text) co_return inv.reject(coffer_text.error());
  if (!paths) co_return inv.reject(paths.error());
  auto id = receiving::parse_coffer_id(*coffer_text);
  if (!id) co_return inv.reject(id.error());
  const shell::AppHandle app = inv.app();
  AppState& st = app.state<AppState>();
  {
    // The inner block drops the lock before the step is awaited, so the map is not held during the
    // slow work. A Busy entry refuses the command at once instead of waiting for the other change
    // to end.
    auto map = co_await st.sharing.lock();
    if (std::get_if<state::Busy>(state::sharing_entry(*map, *id))) co_return inv.reject(std::string(kBeingChanged));
  }
  auto step = [app, paths = std::move(*paths), store = st.store, data = st.data_dir](OwnedCoffer& coffer) {
    return link_paths_step(app, coffer, paths, *store, data);
  };
  auto linked = co_await state::with_owned_coffer(st, *id, std::move(step));
  if (!linked) co_return inv.reject(words::map_err_to_words(std::move(linked.error())));
  // An empty list of paths gets this far too, so it also notifies and emits.
  co_await busy::notify_coffer_task(st, *id);
  app.emit("coffer-changed", nullptr);
  inv.resolve(nullptr);
}

}  // namespace

void add_send_commands(commands::CommandTable& table) {
  table.add(commands::task_command("choose_paths", choose_paths));
  table.add(commands::task_command("check_send", check_send));
  table.add(commands::task_command("measure", measure));
  table.add(commands::task_command("send", send_command));
  table.add(commands::task_command("link_paths", link_paths));
}

}  // namespace lumbrel_app::send

/*
 * Reads and stores the receiver's name, lets the user pick a folder, and opens the folder of a
 * received coffer. Store and dialog work runs in steps under state::blocking, whose result wraps
 * the step's own, so both layers are checked, or flattened into one, before the invocation is
 * answered. Outcomes that are not failures, such as a picker closed without a choice or a name
 * that breaks the rule, travel as enum values and get their own answer.
 */
#include "app/receiving/commands/name_folder.hpp"

#include <utility>

#include "app/commands/file_url.hpp"
#include "app/commands/open_folder.hpp"
#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/commands/command_args.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/fs/normal_path.hpp"
#include "platform/shell/args.hpp"
#include "platform/shell/services.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::receiving::commands {

namespace {

using error::AppError;
using platform::shell::Invocation;
using platform::shell::Json;
using state::AppState;

}  // namespace

std::optional<std::filesystem::path> picked_item_path(const std::filesystem::path& item) {
  // A file URL begins with its scheme and not with a slash, so the is_absolute test below would
  // drop it as a relative path.
  if (lumbrel_app::commands::is_file_url(item.native())) return lumbrel_app::commands::file_url_path(item.native());
  if (item.is_absolute()) return item;
  return std::nullopt;
}

asio::awaitable<void> receiver_name_command(Invocation inv) {
  const auto& app = inv.app().state<AppState>();
  auto step = [store = app.store] { return store->get_receiver_name(); };
  auto name = co_await state::blocking(std::move(step));
  if (!name) {
    inv.reject(words::receive_error_words(name.error()));
    co_return;
  }
  // The outer result told whether the step ran; this inner one tells whether the store could read
  // the name.
  if (!*name) {
    inv.reject(words::receive_error_words(AppError(name->error())));
    co_return;
  }
  Json view = Json::object();
  view["kind"] = receiver_kind;
  // The innermost layer is an optional: a name that was never set, or was removed, is sent as null
  // and not as an empty string.
  view["name"] = **name ? Json(***name) : Json(nullptr);
  inv.resolve(std::move(view));
}

asio::awaitable<void> set_receiver_name_command(Invocation inv) {
  auto arg = platform::shell::required_arg<std::string>(inv, "name", platform::shell::decode_string);
  if (!arg) {
    inv.reject(arg.error());
    co_return;
  }
  const auto& app = inv.app().state<AppState>();
  // A name that breaks the rule is an outcome and not an AppError, so it is answered with the
  // fixed rule sentence instead of words made from an error.
  enum class Outcome { stored, breaks_rule };
  auto step = [store = app.store, data_dir = app.data_dir,
               given = std::move(*arg)]() -> std::expected<Outcome, AppError> {
    // Trimming comes before the rule, so outer white space cannot break it: "  Anna's laptop \n"
    // is checked and stored as "Anna's laptop".
    const std::string trimmed(platform::unicode::trim_white_space(given));
    // An empty name skips the rule because it means removal: "   " trims to "" and is stored as no
    // name. A refused name returns here, ahead of the device set-up, so it leaves nothing behind.
    if (!trimmed.empty() && !lumbrel_core::names::is_valid_receiver_name(trimmed)) return Outcome::breaks_rule;
    // The device has to be set up before the name is stored; if that fails, the step ends with the
    // name unchanged.
    if (auto set_up = keys::ensure_device_set_up(*store, data_dir); !set_up) return std::unexpected(set_up.error());
    auto stored = store->set_receiver_name(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
    if (!stored) return std::unexpected(AppError(stored.error()));
    return Outcome::stored;
  };
  auto done = co_await state::blocking(std::move(step));
  if (!done) {
    inv.reject(words::receive_error_words(done.error()));
    co_return;
  }
  if (!*done) {
    inv.reject(words::receive_error_words(done->error()));
    co_return;
  }
  if (**done == Outcome::breaks_rule) {
    inv.reject(std::string(name_rule_sentence));
    co_return;
  }
  co_await local_network::remember_local_network_step(app);
  inv.resolve(nullptr);
}

asio::awaitable<void> choose_folder_command(Invocation inv) {
  // No choice and an unusable name both come without a path, but the first resolves with null and
  // the second is rejected, so they are kept apart.
  enum class Picked { none, path, unusable };
  auto step = [app = inv.app(), window = inv.window()]() -> std::pair<Picked, std::string> {
    platform::shell::PickRequest request;
    request.kind = platform::shell::PickKind::folder;
    request.title = "Choose a folder";
    // Over the window that asked, so the picker stays in front of it.
    if (!window.empty()) request.parent_window = window;
    auto answer = platform::shell::pick_blocking(app.dialogs(), std::move(request));
    // No answer and an empty list both count as no choice. This also guards front(), which must
    // not be called on an empty list.
    if (!answer || answer->empty()) return {Picked::none, {}};
    auto path = picked_item_path(answer->front());
    if (!path) return {Picked::none, {}};
    // A name that is not UTF-8 cannot be sent back without changing it, and
    // a changed name would make and fill another folder; a control
    // character (a NUL above all) is refused by every command that takes a
    // folder.
    if (!platform::unicode::is_valid_utf8(path->native()) || platform::fs::holds_c0_control(path->native())) {
      return {Picked::unusable, {}};
    }
    return {Picked::path, path->native()};
  };
  auto picked = co_await state::blocking(std::move(step));
  if (!picked) {
    inv.reject(picked.error().full_text());
    co_return;
  }
  switch (picked->first) {
    case Picked::none: inv.resolve(nullptr); break;
    case Picked::unusable: inv.reject(std::string(folder_name_unusable)); break;
    case Picked::path: inv.resolve(std::move(picked->second)); break;
  }
}

asio::awaitable<void> open_received_folder_command(Invocation inv) {
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto& app = inv.app().state<AppState>();
  auto step = [store = app.store, coffer_id = *id]() -> std::expected<std::filesystem::path, AppError> {
    auto row = store->get_joined_coffer(coffer_id);
    if (!row) return std::unexpected(AppError(row.error()));
    if (!*row) return std::unexpected(AppError::msg(std::string(not_received_here)));
    // Gives the folder as stored, without looking whether it still exists; a folder that is gone
    // is reported by the opening below.
    return (*row)->output_dir;
  };
  auto folder = state::flatten(co_await state::blocking(std::move(step)));
  if (!folder) {
    inv.reject(words::receive_error_words(folder.error()));
    co_return;
  }
  // The result is reversed from the others here: a value is the text of a failure, and an empty
  // one means the folder was opened.
  auto failed = co_await lumbrel_app::commands::open_folder_in_file_manager(inv.app(), std::move(*folder));
  if (failed) {
    inv.reject(std::move(*failed));
    co_return;
  }
  inv.resolve(nullptr);
}

}  // namespace lumbrel_app::receiving::commands

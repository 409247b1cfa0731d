#include "app/receiving/commands/preview_add.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/receiving/commands/command_args.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/receiving/add/add.hpp"
#include "app/receiving/choice/choice.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/preview/preview.hpp"
#include "app/state/app_state.hpp"
#include "app/receiving/tree/tree.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/download/left_out/left_out.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/error/io_error.hpp"
#include "platform/unicode/text.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::receiving::commands {

namespace {

// Refuses a folder that could not be made because a file (or a link to
// one) is in its place or on its way, with the error making it would give.
std::expected<void, error::AppError> check_folder_can_be_made(const std::filesystem::path& folder) {
  struct stat st {};
  const bool there = ::stat(folder.c_str(), &st) == 0;
  if ((there && !S_ISDIR(st.st_mode)) || (!there && errno == ENOTDIR)) {
    return std::unexpected(error::AppError(platform::error::IoError::from_errno(ENOTDIR)).context(folder.string()));
  }
  return {};
}

}  // namespace

asio::awaitable<void> preview_link_command(platform::shell::Invocation inv) {
  auto text = platform::shell::required_arg<std::string>(inv, "text", platform::shell::decode_string);
  if (!text) {
    inv.reject(text.error());
    co_return;
  }
  auto parent = platform::shell::optional_arg<std::string>(inv, "parent", platform::shell::decode_string);
  if (!parent) {
    inv.reject(parent.error());
    co_return;
  }
  std::optional<std::filesystem::path> folder;
  if (*parent) {
    auto given = folder_arg(**parent);
    if (!given) {
      inv.reject(std::string(given.error()));
      co_return;
    }
    folder = std::move(*given);
  }
  auto preview = co_await preview::preview_received_link(inv.app(), std::move(*text), std::move(folder));
  if (!preview) {
    inv.reject(std::move(preview.error()));
    co_return;
  }
  inv.resolve(tree::link_preview_json(*preview));
}

asio::awaitable<void> add_received_command(platform::shell::Invocation inv) {
  namespace shell = platform::shell;
  auto text = shell::required_arg<std::string>(inv, "text", shell::decode_string);
  auto folder = shell::required_arg<std::string>(inv, "folder", shell::decode_string);
  auto name = shell::required_arg<std::string>(inv, "name", shell::decode_string);
  auto left_out = shell::required_arg<std::vector<std::string>>(inv, "leftOut", shell::decode_strings);
  if (!text || !folder || !name || !left_out) {
    inv.reject(!text ? text.error() : !folder ? folder.error() : !name ? name.error() : left_out.error());
    co_return;
  }
  auto given = folder_arg(*folder);
  if (!given) {
    inv.reject(std::string(given.error()));
    co_return;
  }
  std::filesystem::path into = std::move(*given);
  // A choice that could never be stored is refused before anything of the
  // coffer is written (its row, secrets and lock would only be undone).
  if (!lumbrel_core::download::left_out::collect_left_out_names(*left_out)) {
    inv.reject(std::string(choice::choice_refused));
    co_return;
  }
  const auto app = inv.app();
  // A folder the checks refuse, or one a file stands in the way of, is
  // refused before the coffer's lock file is made; adding checks again
  // under the lock.
  if (auto ticket = lumbrel_core::ticket::parse_ticket(platform::unicode::trim_white_space(*text))) {
    auto check = [store = app.state<state::AppState>().store, data_dir = app.state<state::AppState>().data_dir,
                  folder = into, coffer_id = ticket->coffer_id]() -> std::expected<void, error::AppError> {
      auto ok = lumbrel_core::checks::check_receive_folder(*store, data_dir, folder, coffer_id);
      if (!ok) return std::unexpected(error::AppError(std::move(ok.error())));
      return check_folder_can_be_made(folder);
    };
    auto checked = state::flatten(co_await state::blocking(std::move(check)));
    if (!checked) {
      inv.reject(words::receive_error_words(checked.error()));
      co_return;
    }
  }
  auto added = co_await add::add_received_coffer(app, std::move(*text), std::move(into), std::move(*name),
                                                 std::move(*left_out), app.state<state::AppState>(),
                                                 holder::receivers_of(app));
  if (!added) {
    inv.reject(std::move(added.error()));
    co_return;
  }
  inv.resolve(std::move(*added));
}

}  // namespace lumbrel_app::receiving::commands

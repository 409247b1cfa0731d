/*
 * Answers the window's requests for a coffer's link, as text, as a QR drawing or as a copy on the
 * clipboard. The three commands check the coffer id and then look the link up afresh through the
 * shared lookup, so none depends on another having run before. A missing link is an ordinary null
 * answer for the view but an error for the two copies.
 */
#include "app/share/share.hpp"

#include "app/commands/coffer_arg.hpp"
#include "app/qr/qr.hpp"

namespace lumbrel_app::share {

using platform::shell::Invocation;
using platform::shell::Json;

asio::awaitable<std::optional<std::string>> coffer_link(state::AppState& st, state::CofferId coffer_id) {
  // This shared pointer keeps the sharing alive after the lock is released, even if its entry is
  // replaced or removed meanwhile.
  std::shared_ptr<state::RunningSharing> running;
  {
    auto map = co_await st.sharing.lock();
    // get_if gives null both for a null pointer and for an entry in another state, so one test
    // covers a coffer that is not listed and one that is not running.
    if (const auto* r = std::get_if<state::Running>(state::sharing_entry(*map, coffer_id))) running = r->sharing;
  }
  if (!running) co_return std::nullopt;
  // A running sharing may still have no link, so an empty result has two possible causes.
  co_return running->link();
}

asio::awaitable<std::expected<std::string, std::string>> ready_link(state::AppState& st, state::CofferId coffer_id) {
  auto link = co_await coffer_link(st, coffer_id);
  if (!link) co_return std::unexpected(std::string(kLinkNotReady));
  co_return std::move(*link);
}

namespace {

asio::awaitable<void> share_view(Invocation inv) {
  auto id = commands::required_coffer_id(inv);
  if (!id) co_return inv.reject(std::move(id.error()));
  auto link = co_await coffer_link(inv.app().state<state::AppState>(), *id);
  // No link yet is a normal state of the view, so it resolves with null.
  if (!link) co_return inv.resolve(nullptr);
  auto grid = qr::make_qr_code(*link);
  // If the code cannot be made, the view is rejected as a whole; the link is not sent alone.
  if (!grid) co_return inv.reject(std::move(grid.error()));
  Json view = Json::object();
  view["link"] = *link;
  view["qr_svg"] = qr::qr_svg(*grid);
  inv.resolve(std::move(view));
}

asio::awaitable<void> copy_link(Invocation inv) {
  auto id = commands::required_coffer_id(inv);
  if (!id) co_return inv.reject(std::move(id.error()));
  auto link = co_await ready_link(inv.app().state<state::AppState>(), *id);
  if (!link) co_return inv.reject(std::move(link.error()));
  // The command resolves after the write has succeeded, and a clipboard error is passed on in its
  // own words.
  auto written = inv.app().clipboard().write_text(*link);
  if (!written) co_return inv.reject(std::move(written.error()));
  inv.resolve(nullptr);
}

asio::awaitable<void> copy_qr_image(Invocation inv) {
  auto id = commands::required_coffer_id(inv);
  if (!id) co_return inv.reject(std::move(id.error()));
  auto link = co_await ready_link(inv.app().state<state::AppState>(), *id);
  if (!link) co_return inv.reject(std::move(link.error()));
  auto grid = qr::make_qr_code(*link);
  if (!grid) co_return inv.reject(std::move(grid.error()));
  // The picture is drawn again from the current link, not taken from an earlier view.
  auto written = inv.app().clipboard().write_image(qr::qr_picture(*grid));
  if (!written) co_return inv.reject(std::move(written.error()));
  inv.resolve(nullptr);
}

}  // namespace

void add_share_commands(commands::CommandTable& table) {
  table.add(commands::task_command("share_view", share_view));
  table.add(commands::task_command("copy_link", copy_link));
  table.add(commands::task_command("copy_qr_image", copy_qr_image));
}

}  // namespace lumbrel_app::share

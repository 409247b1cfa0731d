// The link view: a served coffer's link with its QR code, and copying the
// link or the QR picture to the clipboard. The link is read from the
// coffer's running sharing entry; nothing here makes or changes it.
//
// Threading: asynchronous; the sharing lock is held only to copy the link
// out, the drawing and the clipboard run without it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/table.hpp"
#include "app/state/app_state.hpp"

namespace lumbrel_app::share {

inline constexpr std::string_view kLinkNotReady = "the link is not ready yet";

// The coffer's link while its sharing runs and has one.
asio::awaitable<std::optional<std::string>> coffer_link(state::AppState& st, state::CofferId coffer_id);
// As `coffer_link`, with no link refused as "the link is not ready yet".
asio::awaitable<std::expected<std::string, std::string>> ready_link(state::AppState& st, state::CofferId coffer_id);

// share_view, copy_link, copy_qr_image.
void add_share_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::share

// Link preview: reads a pasted link, tells whether this computer knows its
// coffer already, and otherwise asks the sender's device for the coffer's
// latest version and describes what receiving it into the proposed folder
// would bring. The version's manifest and folder tree stay in `Receivers`
// for the preview choices.
//
// Threading: one asynchronous operation; the known check, the room and the
// batch folder's removal run on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/receiving/tree/tree.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::preview {

inline constexpr std::string_view log_target = "lumbrel_app::receiving::preview";
inline constexpr std::chrono::seconds preview_limit{30};
inline constexpr std::string_view link_not_whole =
    "This link is not whole. Copy all of it from the message: it is long.";
inline constexpr std::string_view network_not_started =
    "This computer's network could not be started. Check it, then try again.";

// The preview, or the words for the window. `limit` bounds the wait for the
// sender (30 s).
asio::awaitable<std::expected<tree::LinkPreview, std::string>> preview_received_link(
    platform::shell::AppHandle app, std::string text, std::optional<std::filesystem::path> parent,
    std::chrono::nanoseconds limit = preview_limit);

}  // namespace lumbrel_app::receiving::preview

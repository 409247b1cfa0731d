// The receiver's name that reports carry to senders, choosing a folder to
// receive into, and opening a received coffer's folder.
//
// Each command runs as a task; the database, the dialog's wait and the
// folder check run on the pool for blocking work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

inline constexpr std::string_view name_rule_sentence = "A name is at most 40 characters, with no invisible ones.";
inline constexpr std::string_view folder_name_unusable =
    "Lumbrel cannot use this folder's name. Choose another folder.";
inline constexpr std::string_view receiver_kind = "linux";

asio::awaitable<void> receiver_name_command(platform::shell::Invocation inv);
asio::awaitable<void> set_receiver_name_command(platform::shell::Invocation inv);
asio::awaitable<void> choose_folder_command(platform::shell::Invocation inv);
asio::awaitable<void> open_received_folder_command(platform::shell::Invocation inv);

// A picked item as a local path: a path stays as it is; a file URL with an
// empty host or "localhost" gives its (percent-decoded) path; anything else
// (another host, another scheme, a relative path) gives none.
std::optional<std::filesystem::path> picked_item_path(const std::filesystem::path& item);

}  // namespace lumbrel_app::receiving::commands

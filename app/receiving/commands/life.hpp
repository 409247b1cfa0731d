// The commands that change what runs of a received coffer: pausing,
// resuming and forgetting it, choosing what to get, moving its folder, and
// waiting for an absent sender; and the two that read: the received list and
// a received coffer's contents.
//
// Each runs as a task; database, secret-store and file-system work runs on
// the pool for blocking work, one closure per step. Only `pause_received`
// holds the lock of `running` across its stop and its database step.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

inline constexpr std::string_view waiting_cannot_pause = "A link that waits for its sender cannot be paused.";
inline constexpr std::string_view not_received_here = "this coffer is not received here any more";
inline constexpr std::string_view resume_not_received = not_received_here;
inline constexpr std::string_view move_not_received = "This is not received here any more.";
inline constexpr std::string_view forget_unfinished = "Forgetting it did not finish. ";
inline constexpr std::string_view forget_waiting_unfinished =
    "Forgetting it did not finish. Use Forget this coffer\u2026 again.";
inline constexpr std::string_view forget_at_next_start =
    "Forgetting a coffer did not finish; Lumbrel finishes it at its next start. ";
inline constexpr std::string_view not_a_full_path = "That folder is not a full path. Choose it again.";

asio::awaitable<void> pause_received_command(platform::shell::Invocation inv);
asio::awaitable<void> resume_received_command(platform::shell::Invocation inv);
asio::awaitable<void> forget_received_coffer_command(platform::shell::Invocation inv);
asio::awaitable<void> choose_what_to_get_command(platform::shell::Invocation inv);
asio::awaitable<void> received_contents_command(platform::shell::Invocation inv);
asio::awaitable<void> move_received_command(platform::shell::Invocation inv);
asio::awaitable<void> wait_for_link_command(platform::shell::Invocation inv);
asio::awaitable<void> received_command(platform::shell::Invocation inv);

}  // namespace lumbrel_app::receiving::commands

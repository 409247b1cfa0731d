// The status marks of received coffers and waiting links, and the one event
// that tells the window to read the received list again.
//
// `emit_received_changed` sends "received-changed" every time; the tray is
// refreshed once, 1 second after the first of any number of calls within
// that second. The marks replace the coffer's whole status under the
// `statuses` lock, release it, then emit.
//
// Thread-safe: callable from any task or thread once the shell manages
// `Receivers` and `AppState`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/receiving/status/status.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::list {

using platform::shell::AppHandle;
using status::CofferId;
using status::ReceivedStatus;

inline constexpr std::string_view received_changed = "received-changed";

void emit_received_changed(const AppHandle& app);
// True while a coalesced tray refresh is scheduled and has not begun.
bool tray_refresh_pending();

// "stopped" with `words`; everything else cleared.
void mark_received_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words);
// "waiting_sender" / "wait_ended" since `since_ms`, with `message`.
void mark_waiting_sender(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                         std::optional<std::string> message);
void mark_wait_ended(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                     std::optional<std::string> message);

// The status "paused" with everything else cleared, as pausing and the
// start-up of a paused coffer write it. Emits nothing.
ReceivedStatus paused_status();

}  // namespace lumbrel_app::receiving::list

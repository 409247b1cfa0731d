// Waiting links: links kept while their sender is away. One waiting task
// per link asks the sender again and again until it answers (the link then
// turns into a received coffer), 30 days have passed since the link was
// added, or the link is stopped (forgotten, quitting, started again).
//
// Threading: `start_waiting_link` holds `running` for its whole run; the
// waiting task never takes it and writes statuses through the marks only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/receiving/holder/holder.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving::waiting {

using holder::AppHandle;
using holder::CofferId;
using holder::ReceiverStop;
using lumbrel_core::ticket::Ticket;

inline constexpr std::string_view log_target = "lumbrel_app::receiving::waiting";
inline constexpr std::uint64_t wait_limit_ms = 2'592'000'000;  // 30 days
inline constexpr std::chrono::seconds lock_retry_after{60};
inline constexpr std::string_view lock_held_words =
    "Another Lumbrel program on this computer has this coffer. Lumbrel tries again by itself.";
inline constexpr std::string_view thirty_days_words = "The sender did not answer for 30 days.";

// (Re)starts the link's waiting task when `running` holds it and the
// program is not closing; no result, every outcome is the link's status.
asio::awaitable<void> start_waiting_link(Ticket ticket, std::optional<std::string> message,
                                         std::chrono::milliseconds delay, AppHandle app, CofferId coffer_id,
                                         std::uint64_t added_at_ms);

// Detached: `start_waiting_link` again after 60 s.
void retry_waiting_link(Ticket ticket, CofferId coffer_id, std::uint64_t added_at_ms,
                        std::chrono::milliseconds delay, AppHandle app);

// The waiting task.
asio::awaitable<void> wait_for_sender(AppHandle app, Ticket ticket, CofferId coffer_id, std::uint64_t added_at_ms,
                                      std::chrono::milliseconds delay, std::shared_ptr<ReceiverStop> stop);

}  // namespace lumbrel_app::receiving::waiting

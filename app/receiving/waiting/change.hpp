// Turning a waiting link into a received coffer once its sender answered:
// it is received into the folder the listing proposed in the default folder,
// recorded, its waiting row removed, and its receiver started. A folder that
// cannot take it ends the waiting for good; any other failure makes the link
// wait again, its first attempt 300 s later.
//
// Threading: a detached task; it holds `running` while it prepares and
// records, and its file and database steps run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/receiving/holder/holder.hpp"
#include "app/receiving/preview/listing.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving::waiting {

inline constexpr std::string_view change_log_target = "lumbrel_app::receiving::waiting::change";

asio::awaitable<void> turn_waiting_into_received(holder::AppHandle app, lumbrel_core::ticket::Ticket ticket,
                                                 preview::PreviewListing answer, holder::CofferId coffer_id,
                                                 std::uint64_t added_at_ms);
// The turn as a detached task.
void spawn_turn(holder::AppHandle app, lumbrel_core::ticket::Ticket ticket, preview::PreviewListing answer,
                holder::CofferId coffer_id, std::uint64_t added_at_ms);

}  // namespace lumbrel_app::receiving::waiting

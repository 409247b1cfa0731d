// Choosing what to get of a received coffer: the new left-out choice is
// checked and saved whole, then, unless the coffer is paused, what its
// receiver needs to start again is read.
//
// `choose_what_to_get_step` blocks on the database and the secret store: run
// it on the pool for blocking work.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving::choice {

inline constexpr std::string_view choice_refused = "That choice cannot be saved. Choose again.";

// What a receiver needs to start: the coffer's folder and its link.
struct Restart {
  std::filesystem::path folder;
  lumbrel_core::ticket::Ticket ticket;
};

// Saves `left_out` as the coffer's whole choice; answers what restarting
// needs, or none for a paused coffer. A path that is not plain is refused
// with `choice_refused` before anything is saved.
std::expected<std::optional<Restart>, error::AppError> choose_what_to_get_step(
    lumbrel_core::store::StateStore& store, const lumbrel_core::base::CofferId& coffer_id,
    const std::vector<std::string>& left_out);

// The coffer's record (not being forgotten), its secret store and its saved
// link; a missing record is `missing` as a plain message.
std::expected<Restart, error::AppError> read_restart(lumbrel_core::store::StateStore& store,
                                                     const lumbrel_core::base::CofferId& coffer_id,
                                                     std::string_view missing);

}  // namespace lumbrel_app::receiving::choice

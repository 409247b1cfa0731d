// The received list: one item per received coffer (in the order they were
// added), then one per waiting link, each with the status its receiver last
// wrote, the saved-as note and the plain left-out names.
//
// The database work runs in one closure on the pool for blocking work; the
// plain maps of `Receivers` are each locked for one copy or lookup.
#pragma once

#include <expected>
#include <string>

#include "app/receiving/holder/holder.hpp"
#include "app/state/app_state.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

// The JSON array the command `received` answers, or the words of a failure.
asio::awaitable<std::expected<platform::shell::Json, std::string>> received_list(const state::AppState& app,
                                                                                  holder::Receivers& receivers);

}  // namespace lumbrel_app::receiving::commands

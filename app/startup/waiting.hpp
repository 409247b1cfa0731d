// Finishing changes left half done (removals of owned coffers, old links,
// forgets of received coffers), at start-up and on every pass of the
// refresh loop; what still cannot be finished is the application's problem,
// one sentence per change, cleared again once nothing is left.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace lumbrel_app::startup {

// Blocking.
std::expected<std::vector<std::string>, state::AppError> finish_interrupted_changes(state::AppState& app,
                                                                                    state::Receivers& receivers);
asio::awaitable<void> finish_waiting_work(platform::shell::AppHandle app);

// Shows unfinished changes' sentences as the application's problem and
// remembers them as the problem unfinished work set.
void show_unfinished(const platform::shell::AppHandle& app, const std::vector<std::string>& sentences);

}  // namespace lumbrel_app::startup
